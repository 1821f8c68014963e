#include "formats/state_blob.h"

#include "formats/little_endian.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelp::bridge {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'S', 'T'};
constexpr uint32_t kUntaggedVersion = 1;  // VST3, the only format before tags
constexpr uint32_t kTaggedVersion = 2;
constexpr const char* kUntaggedFormat = "vst3";

std::optional<StateBlob> fail(std::string& error, const char* text) {
  error = text;
  return std::nullopt;
}

// A tag is a format's wire name. "vst3" is never tagged, so that each state
// has exactly one encoding.
bool validTag(const uint8_t* text, size_t length) {
  if (length == 0 || length > kMaxStateFormatTag) return false;
  if (length == 4 && std::memcmp(text, kUntaggedFormat, 4) == 0) return false;
  return std::all_of(text, text + length, [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::vector<uint8_t> encodeState(const StateBlob& blob) {
  constexpr size_t kMaxBlock = std::numeric_limits<uint32_t>::max();
  if (blob.component.size() > kMaxBlock || blob.controller.size() > kMaxBlock) return {};
  const bool tagged = blob.format != kUntaggedFormat;
  const auto* tag = reinterpret_cast<const uint8_t*>(blob.format.data());
  if (tagged && !validTag(tag, blob.format.size())) return {};

  std::vector<uint8_t> out;
  out.reserve(kStateHeaderBytes + (tagged ? 4 + blob.format.size() : 0) + blob.component.size() +
              blob.controller.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  le::append32(out, tagged ? kTaggedVersion : kUntaggedVersion);
  if (tagged) {
    le::append32(out, static_cast<uint32_t>(blob.format.size()));
    out.insert(out.end(), tag, tag + blob.format.size());
  }
  le::append32(out, static_cast<uint32_t>(blob.component.size()));
  out.insert(out.end(), blob.component.begin(), blob.component.end());
  le::append32(out, static_cast<uint32_t>(blob.controller.size()));
  out.insert(out.end(), blob.controller.begin(), blob.controller.end());
  return out;
}

std::optional<StateBlob> decodeState(const uint8_t* data, size_t length, std::string& error) {
  // Too short to hold even two empty blocks: not ours, rather than truncated.
  if (length < kStateHeaderBytes || std::memcmp(data, kMagic, 4) != 0) {
    return fail(error, "plugin state is not a KELP Plugin Bridge state");
  }
  const uint32_t version = le::load32(data + 4);
  if (version != kUntaggedVersion && version != kTaggedVersion) {
    return fail(error, "plugin state version is not supported");
  }
  StateBlob blob;
  // From here on `at` is where the two blocks start, and every length is
  // checked against what is left before it is added, so nothing overflows.
  uint64_t at = 8;
  if (version == kTaggedVersion) {
    const uint64_t tagLength = le::load32(data + 8);
    // The tag's length and text, then at least the two block lengths.
    if (tagLength > length - 12 || length - 12 - tagLength < 8) return fail(error, "plugin state is truncated");
    if (!validTag(data + 12, tagLength)) return fail(error, "plugin state has an invalid format tag");
    blob.format.assign(reinterpret_cast<const char*>(data + 12), tagLength);
    at = 12 + tagLength;
  }
  const uint64_t n1 = le::load32(data + at);
  if (n1 > length - at - 4) return fail(error, "plugin state is truncated");
  if (length - at - 4 - n1 < 4) return fail(error, "plugin state is truncated");
  const uint64_t n2 = le::load32(data + at + 4 + n1);
  if (n2 > length - at - 8 - n1) return fail(error, "plugin state is truncated");
  if (length != at + 8 + n1 + n2) return fail(error, "plugin state has trailing bytes");

  blob.component.assign(data + at + 4, data + at + 4 + n1);
  blob.controller.assign(data + at + 8 + n1, data + at + 8 + n1 + n2);
  return blob;
}

std::optional<StateBlob> decodeState(const std::vector<uint8_t>& bytes, std::string& error) {
  return decodeState(bytes.data(), bytes.size(), error);
}

std::optional<StateBlob> decodeStateOf(const std::vector<uint8_t>& bytes, const std::string& format,
                                       std::string& error) {
  std::optional<StateBlob> blob = decodeState(bytes, error);
  if (blob && blob->format != format) return fail(error, kStateOfAnotherFormat);
  return blob;
}

}  // namespace kelp::bridge
