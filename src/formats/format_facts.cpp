#include "formats/format_facts.h"

#include "kelp_build_config.h"  // the switches of the formats a build can leave out

#include <array>

namespace kelp::bridge {

// One row per format. The first is always built and its states are the
// untagged ones every bridge has written; a format a build can leave out is
// `optional` and its `built` reads its switch.
constinit const FormatFacts kVst3Facts{
    .name = "vst3",
    .title = "VST3",
    .pathOption = "--vst3-path",
    .pathNoun = "VST3 bundles",
    .scanChildMode = "--scan-vst3",
    .stateTag = "",
    .optional = false,
    .built = true,
    // Parameter points carry their sample offset; the process mode has
    // kOffline.
    .capabilities = {.editors = true, .sampleAccurateParameters = true, .offline = true, .stateFiles = false},
};

constinit const FormatFacts kLv2Facts{
    .name = "lv2",
    .title = "LV2",
    .pathOption = "--lv2-path",
    .pathNoun = "LV2 bundles",
    .scanChildMode = "--scan-lv2",
    .stateTag = "lv2",
    .optional = true,
    .built = KELP_BUILD_LV2 != 0,
    // Control ports hold one value per run; a free-wheeling port tells
    // a plug-in it is not in real time; state:makePath files travel with
    // a state.
    .capabilities = {.editors = true, .sampleAccurateParameters = false, .offline = true, .stateFiles = true},
};

namespace {
constexpr std::array kRows{&kVst3Facts, &kLv2Facts};
}  // namespace

std::span<const FormatFacts* const> allFormatFacts() { return kRows; }

bool namesAnUntaggedFormat(std::string_view tag) {
  for (const FormatFacts* row : kRows)
    if (row->stateTag.empty() && row->name == tag) return true;
  return false;
}

}  // namespace kelp::bridge
