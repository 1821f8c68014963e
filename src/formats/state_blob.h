#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// A plug-in's saved settings as the bridge hands them out: "KPST", version 1,
// then two blocks each preceded by its uint32 little-endian length. The
// smallest container (two empty blocks) is 16 bytes.
struct StateBlob {
  std::vector<uint8_t> component;   // the main state (VST3: the processor's)
  std::vector<uint8_t> controller;  // secondary state (VST3: the edit controller's); may be empty

  bool operator==(const StateBlob&) const = default;
};

inline constexpr size_t kStateHeaderBytes = 16;

// The container's bytes. A block of 4 GiB or more cannot be described by its
// 32-bit length; rather than write a container that decodes to something
// else, the result is then empty (which decodeState refuses).
std::vector<uint8_t> encodeState(const StateBlob& blob);

// Checks and unpacks a container. On failure returns nothing and sets error to
// "plugin state is not a KELP Plugin Bridge state", "plugin state version is
// not supported", "plugin state is truncated" or "plugin state has trailing
// bytes". Never reads outside the input.
std::optional<StateBlob> decodeState(const std::vector<uint8_t>& bytes, std::string& error);
std::optional<StateBlob> decodeState(const uint8_t* data, size_t length, std::string& error);

}  // namespace kelp::bridge
