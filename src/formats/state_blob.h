#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// A plug-in's saved settings as the bridge hands them out, all numbers
// little-endian uint32. Untagged states are "KPST", version 1, then two
// blocks each preceded by its length: the layout every bridge has written for
// the format that came first, so old saved states and older bridges keep
// working. Every other format writes version 2, which puts its state tag (its
// length, then 1..16 bytes of lower-case letters and digits, never the name
// of the untagged format) before the same two blocks,
// and after them, only when the state carries files, a block of files: "FILE",
// their count, then each file's name and its bytes, each preceded by its
// length. The smallest container (version 1, two empty blocks) is 16 bytes.
struct StateFile {
  // A plain file name: 1..kMaxStateFileName bytes, no '/' and no NUL byte,
  // neither "." nor "..", unique within its state.
  std::string name;
  std::vector<uint8_t> data;

  bool operator==(const StateFile&) const = default;
};

struct StateBlob {
  std::vector<uint8_t> component;   // the main state (VST3: the processor's; LV2: lilv's state text)
  std::vector<uint8_t> controller;  // secondary state (VST3: the edit controller's); may be empty
  std::string tag{};                // the state tag of the format whose plug-in wrote it; empty: untagged
  // Files the plug-in made for its settings (LV2: its scratch folder's), in
  // the order written. Only a tagged container carries them.
  std::vector<StateFile> files{};

  bool operator==(const StateBlob&) const = default;
};

inline constexpr size_t kStateHeaderBytes = 16;
inline constexpr size_t kMaxStateFormatTag = 16;
inline constexpr size_t kMaxStateFiles = 64;
inline constexpr size_t kMaxStateFileName = 255;        // a file name's limit on Linux file systems
inline constexpr size_t kMaxStateFileBytes = 16 << 20;  // all files together, so a state fits a message

// Whether name may name a file of a state (see StateFile).
bool validStateFileName(const std::string& name);

// The sentence for a container written by a plug-in of another format.
inline constexpr const char* kStateOfAnotherFormat = "These settings belong to a plugin of another format.";

// The container's bytes. A block of 4 GiB or more cannot be described by its
// 32-bit length, and a tag that is not valid cannot be written, nor files
// beyond the limits above, of invalid or repeated names, or in an untagged
// state; rather than write a container that decodes to something else,
// the result is then empty (which decodeState refuses).
std::vector<uint8_t> encodeState(const StateBlob& blob);

// Checks and unpacks a container. On failure returns nothing and sets error to
// "plugin state is not a KELP Plugin Bridge state", "plugin state version is
// not supported", "plugin state is truncated", "plugin state has trailing
// bytes" (a block of no files among them: it is never written), "plugin
// state has an invalid format tag", "plugin state has an invalid file name"
// or "plugin state has too many files" (more than kMaxStateFiles, or more
// than kMaxStateFileBytes in all). Never reads outside the input.
std::optional<StateBlob> decodeState(const std::vector<uint8_t>& bytes, std::string& error);
std::optional<StateBlob> decodeState(const uint8_t* data, size_t length, std::string& error);

// decodeState for an instance of the format whose state tag is `tag`: a
// container of another format fails with kStateOfAnotherFormat.
std::optional<StateBlob> decodeStateOf(const std::vector<uint8_t>& bytes, std::string_view tag, std::string& error);

}  // namespace kelp::bridge
