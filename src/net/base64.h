#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
// Pure; safe from any thread.
std::string base64Encode(const std::uint8_t* data, std::size_t size);

// Strict decoder for the same alphabet: the length must be a multiple of 4,
// padding may only end the last group, and any other byte (white space, the
// URL alphabet's "-" and "_") fails the whole text. Returns nothing on
// malformed input, never a partial result. Pure; safe from any thread.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kelp::bridge
