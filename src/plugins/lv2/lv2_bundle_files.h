#pragma once

#include "formats/protocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// The Turtle files of a bundle are outside data that lilv's reader (serd)
// trusts: it recurses once per nesting level, and its lenient mode, which
// lilv uses, skips a line it cannot parse and may then spin for good at the
// end of the file; and lilv reads whatever a manifest names, a FIFO or a
// device included. So before lilv reads a file, it must be a regular file of
// a sane size that parses strictly (the reader stops at the first error)
// from start to end: then the lenient reading meets nothing to skip. These
// checks run in the scan child and in the host alike.

// Why no reader may be given a Turtle text.
enum class TurtleHazard {
  None,
  TooDeep,  // brackets ("[", "(") nested more than kMaxLv2Nesting levels
  OpenIri,  // the text ends inside an IRI
  NulByte,  // a NUL byte, which the reader takes for an end it never reaches
};

// The hazard of this Turtle text. Strings, IRIs and comments are told apart
// as the reader does, so brackets inside them do not count. Pure.
TurtleHazard lv2TurtleHazard(std::string_view text);

// The local path a file URI names (escapes decoded; an escape cut short is
// kept as it stands), empty for another URI or one of another host. Not
// serd_file_uri_parse, which reads past the end of a URI that ends inside an
// escape. Pure.
std::string lv2FileUriPath(std::string_view uri);

// Whether the Turtle text parses strictly from start to end, relative URIs
// resolved against baseUri; false for one with a hazard, which is never
// parsed. seeAlso, when set, receives the files the text names with
// rdfs:seeAlso (prefixed or in full) up to where it stops, as paths, each
// once, in the order met; URIs of other schemes are left out. Pure.
bool lv2TurtleParses(std::string_view text, const std::string& baseUri, std::vector<std::string>* seeAlso = nullptr);

// A bundle whose manifest is there but cannot be read or does not parse.
inline constexpr const char* kLv2ManifestUnreadable = "its manifest could not be read";

// Whether lilv may read the bundle folder's manifest: it and every file it
// names with rdfs:seeAlso are regular files (no FIFO, device or link to one)
// of at most kMaxLv2FileBytes, and the manifest parses without a hazard.
// Empty when it may (also when there is no manifest: lilv then finds
// nothing), else kLv2ManifestUnreadable or "<path>: <why>" for the first file
// that fails ("not a regular file", "larger than 16 MiB", "nested too
// deeply", "ends inside an IRI", "holds a NUL byte"). A named file that is
// missing or cannot be opened is left to lilv, which reads nothing of it.
// The named files' text is checked by checkLv2DataFile before lilv reads
// one. Any thread.
std::string checkLv2BundleFiles(const std::string& bundle);

// What lilv may make of one of a plug-in's data files (the manifest among
// them).
struct Lv2DataFile {
  std::string refused;  // why lilv must not open it, as after checkLv2BundleFiles's path; empty: it may
  bool parses = false;  // a regular file that parses strictly from start to end
};

// The data file at path, read within kMaxLv2FileBytes. Only a file that
// parses is given to lilv, whose lenient reading then meets nothing to
// skip; one that is refused refuses its bundle. Any thread.
Lv2DataFile checkLv2DataFile(const std::string& path);

}  // namespace kelp::bridge
