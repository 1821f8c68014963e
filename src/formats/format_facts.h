#pragma once

#include <span>
#include <string_view>

namespace kelp::bridge {

// What a plug-in format can do, as the format itself defines it (whether the
// host uses it yet is the host's matter).
struct FormatCapabilities {
  bool editors;                   // its plug-ins may bring editor windows
  bool sampleAccurateParameters;  // a parameter change can land at its frame within a block
  bool offline;                   // a plug-in can be told it renders faster than real time
  bool stateFiles;                // a saved state may name files (so --state-folder means something)
};

// The facts of one plug-in format that need none of its code: the names the
// wire, the command line, the usage text, stored states and the scan
// children know it by, and what it can do. One row per format of the tree,
// built or not, so that the launcher and the command line can tell a format
// left out of this build from an unknown option without linking any plug-in
// code. The format's code is its PluginFormat entry in plugins/, which points
// at its row.
struct FormatFacts {
  std::string_view name;   // on the wire: a descriptor's "format", the hello reply's "formats"
  std::string_view title;  // for people, in the usage text
  // The option naming more of its modules, repeated for each; its value is
  // one path (a folder or a module).
  std::string_view pathOption;
  std::string_view pathNoun;  // what those paths are, in the usage text
  // The child mode that scans one of its modules (`<bridge> MODE PATH`);
  // empty for a format read in the broker itself.
  std::string_view scanChildMode;
  // The tag of its saved states; empty for the format whose states are the
  // container's untagged first version, which no tag may name.
  std::string_view stateTag;
  bool optional;  // a build can leave it out (a CMake switch of its own)
  bool built;     // this build hosts it
  FormatCapabilities capabilities;
};

// The rows, one per format of the tree.
extern const FormatFacts kVst3Facts;
extern const FormatFacts kLv2Facts;

// Every format of the tree, in the order the catalogue scans them. Any thread.
std::span<const FormatFacts* const> allFormatFacts();

// Whether a tag is the wire name of a format whose states are untagged, and
// so may never be written as a tag (each state has one encoding). Pure.
bool namesAnUntaggedFormat(std::string_view tag);

}  // namespace kelp::bridge
