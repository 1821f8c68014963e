#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// What main hands to runBroker; a plain value, copied member-wise.
struct BrokerOptions {
  std::int32_t port = 0;             // 0: the system picks a free port
  std::vector<std::string> origins;  // allowed page origins, order kept
  std::string token;                 // empty: runBroker picks a random one
  std::string executable;            // empty: runBroker asks the platform
  std::vector<std::string> vst3Paths;
  std::vector<std::string> lv2Paths;  // --lv2-path, in a build that hosts LV2
  // --state-folder, in a build that hosts LV2: folders whose files a restored
  // plug-in state may name (beside the plug-in's bundle and its own scratch
  // folder); handed to every host child.
  std::vector<std::string> stateFolders;
  bool scanSystemPlugins = true;
  bool announce = true;
};

// The product site's two https origins, from the KELP_SITE_HOST build setting.
std::vector<std::string> defaultOrigins();

}  // namespace kelp::bridge
