#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelp::bridge {

// What main hands to runBroker; a plain value, copied member-wise.
struct BrokerOptions {
  std::int32_t port = 0;             // 0: the system picks a free port
  std::vector<std::string> origins;  // allowed page origins, order kept
  std::string token;                 // empty: runBroker picks a random one
  std::string executable;            // empty: runBroker asks the platform
  // The folders and modules the user named for each format (its row's
  // pathOption, such as --vst3-path), keyed by the format's wire name, in
  // the order given. A format never named has no key.
  std::map<std::string, std::vector<std::string>, std::less<>> formatPaths;
  // --state-folder, in a build with a format whose states name files:
  // folders whose files a restored plug-in state may name (beside the
  // plug-in's bundle and its own scratch folder); handed to every host child.
  std::vector<std::string> stateFolders;
  bool scanSystemPlugins = true;
  bool announce = true;
};

// The product site's two https origins, from the KELP_SITE_HOST build setting.
std::vector<std::string> defaultOrigins();

}  // namespace kelp::bridge
