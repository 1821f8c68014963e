#include "formats/state_blob.h"

#include "formats/little_endian.h"

#include <cstring>
#include <limits>

namespace kelp::bridge {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'S', 'T'};
constexpr uint32_t kVersion = 1;

std::optional<StateBlob> fail(std::string& error, const char* text) {
  error = text;
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> encodeState(const StateBlob& blob) {
  constexpr size_t kMaxBlock = std::numeric_limits<uint32_t>::max();
  if (blob.component.size() > kMaxBlock || blob.controller.size() > kMaxBlock) return {};

  std::vector<uint8_t> out;
  out.reserve(kStateHeaderBytes + blob.component.size() + blob.controller.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  le::append32(out, kVersion);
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
  if (le::load32(data + 4) != kVersion) return fail(error, "plugin state version is not supported");
  const uint64_t n1 = le::load32(data + 8);
  if (n1 > length - 12) return fail(error, "plugin state is truncated");
  if (length < 16 + n1) return fail(error, "plugin state is truncated");
  const uint64_t n2 = le::load32(data + 12 + n1);
  if (n2 > length - 16 - n1) return fail(error, "plugin state is truncated");
  if (length != 16 + n1 + n2) return fail(error, "plugin state has trailing bytes");

  StateBlob blob;
  blob.component.assign(data + 12, data + 12 + n1);
  blob.controller.assign(data + 16 + n1, data + 16 + n1 + n2);
  return blob;
}

std::optional<StateBlob> decodeState(const std::vector<uint8_t>& bytes, std::string& error) {
  return decodeState(bytes.data(), bytes.size(), error);
}

}  // namespace kelp::bridge
