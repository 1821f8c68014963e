#pragma once

#include "formats/json_text.h"

#include <cstdint>
#include <string>

namespace kelp::bridge {

// Reads of one optional member of a client's request. A missing member gives
// the default; a member of the wrong kind raises the JSON library's type error
// (its text becomes the reply's "error"). Numbers outside the target range
// never reach a narrowing cast: they are clamped or, for ids, mapped to 0.
// The message must be an object.
bool readBool(const Json& message, const char* key, bool fallback);
std::string readString(const Json& message, const char* key, const std::string& fallback);
double readNumber(const Json& message, const char* key, double fallback);
// Integers saturate at the int32 range; a fractional number is truncated.
std::int32_t readInt32(const Json& message, const char* key, std::int32_t fallback);
// An id: anything that is not a whole number within 0..2^32-1 gives 0.
std::uint32_t readId(const Json& message, const char* key);

}  // namespace kelp::bridge
