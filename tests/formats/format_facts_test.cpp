#include "formats/format_facts.h"

#include "formats/state_blob.h"
#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelp::bridge {
namespace {

// Each name a row gives is one the command line, the wire or a stored state
// reads back to that row alone.
TEST(FormatFacts, EveryNameOfEveryRowIsItsOwn) {
  std::set<std::string_view> names, options, modes, tags;
  int untagged = 0;
  for (const FormatFacts* row : allFormatFacts()) {
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->name.empty());
    EXPECT_FALSE(row->title.empty()) << row->name;
    EXPECT_FALSE(row->pathNoun.empty()) << row->name;
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_TRUE(row->pathOption.starts_with("--") && options.insert(row->pathOption).second) << row->name;
    if (!row->scanChildMode.empty())
      EXPECT_TRUE(row->scanChildMode.starts_with("--") && modes.insert(row->scanChildMode).second) << row->name;
    if (row->stateTag.empty()) {
      ++untagged;
      // The untagged states are the ones every bridge has written: their
      // format is in every build.
      EXPECT_FALSE(row->optional) << row->name;
      EXPECT_TRUE(namesAnUntaggedFormat(row->name)) << row->name;
    } else {
      EXPECT_TRUE(tags.insert(row->stateTag).second) << row->name;
      EXPECT_FALSE(namesAnUntaggedFormat(row->stateTag)) << row->name;
      // A tag the container can carry and read back.
      std::string error;
      const auto back = decodeState(encodeState(StateBlob{{1}, {}, std::string(row->stateTag)}), error);
      ASSERT_TRUE(back) << row->name << ": " << error;
      EXPECT_EQ(back->tag, row->stateTag);
    }
    if (!row->optional) EXPECT_TRUE(row->built) << row->name;
  }
  EXPECT_EQ(untagged, 1);
}

TEST(FormatFacts, TheRowsAreVst3AndLv2AsThisBuildHostsThem) {
  const auto rows = allFormatFacts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], &kVst3Facts);
  EXPECT_EQ(rows[1], &kLv2Facts);
  EXPECT_EQ(kVst3Facts.name, "vst3");
  EXPECT_EQ(kVst3Facts.pathOption, "--vst3-path");
  EXPECT_EQ(kVst3Facts.scanChildMode, "--scan-vst3");
  EXPECT_EQ(kVst3Facts.stateTag, "");
  EXPECT_EQ(kLv2Facts.name, "lv2");
  EXPECT_EQ(kLv2Facts.pathOption, "--lv2-path");
  EXPECT_EQ(kLv2Facts.scanChildMode, "--scan-lv2");
  EXPECT_EQ(kLv2Facts.stateTag, "lv2");
  EXPECT_TRUE(kLv2Facts.capabilities.stateFiles);
  EXPECT_FALSE(kVst3Facts.capabilities.stateFiles);
  EXPECT_EQ(kLv2Facts.built, build::kLv2);

  EXPECT_FALSE(namesAnUntaggedFormat("lv2"));
  EXPECT_FALSE(namesAnUntaggedFormat(""));
}

}  // namespace
}  // namespace kelp::bridge
