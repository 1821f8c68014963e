#pragma once

#include "plugins/plugin_formats.h"

namespace kelp::bridge {

// LV2 in the format table: bundles (folders with a manifest.ttl) in the
// LV2_PATH folders or ~/.lv2, /usr/lib/lv2 and /usr/local/lib/lv2, read in
// the broker's own process through lilv, since describing them needs only
// their Turtle data and never their code.
extern const PluginFormat kLv2Format;

}  // namespace kelp::bridge
