#pragma once

#include "formats/protocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// The Turtle files of a bundle are outside data that lilv's reader (serd)
// trusts: it recurses once per nesting level, spins for good on a file that
// ends inside an IRI, and reads whatever a manifest names, a FIFO or a device
// included. These checks run before lilv reads a bundle, in the scan child
// and in the host alike.

// Why the reader must not be given this Turtle text: "nested too deeply" or
// "ends inside an IRI"; empty when neither. Strings, IRIs and comments are
// told apart as the reader does, so brackets inside them do not count. Pure.
std::string lv2TurtleHazard(std::string_view text);

// The files this Turtle text names with rdfs:seeAlso (prefixed or in full,
// relative ones resolved against baseUri), as paths; URIs of other schemes
// are left out. Each once, in the order met. Only for text without a hazard.
// Pure.
std::vector<std::string> lv2SeeAlsoFiles(std::string_view text, const std::string& baseUri);

// Whether lilv may read the bundle folder: its manifest and every file the
// manifest names with rdfs:seeAlso are regular files (no FIFO, device or link
// to one) of at most kMaxLv2FileBytes, none with a hazard. Empty when it
// may, else "<path>: <why>" for the first that fails ("not a regular file",
// "larger than 16 MiB", "nested too deeply", "ends inside an IRI"). A file
// that is missing or cannot be opened is left to lilv, which reads nothing
// of it. Any thread.
std::string checkLv2BundleFiles(const std::string& bundle);

}  // namespace kelp::bridge
