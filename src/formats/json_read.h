#pragma once

#include "formats/json_text.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelp::bridge {

// A member of a client's request that has the wrong JSON type. what() is the
// sentence for the client, naming the member and the type it needs, such as
// "\"path\" must be a string."; the JSON library's own texts never reach a
// client. The session and the host child answer it as a failed request.
class WrongMemberType : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads of one optional member of a client's request (or of an object within
// one). A missing member gives the default; a member of the wrong kind
// throws WrongMemberType. Numbers outside the target range never reach a
// narrowing cast: they are clamped or, for ids, mapped to 0 or nothing. The
// message must be an object.
bool readBool(const Json& message, const char* key, bool fallback);
std::string readString(const Json& message, const char* key, const std::string& fallback);
double readNumber(const Json& message, const char* key, double fallback);
// Integers saturate at the int32 range; a fractional number is truncated.
std::int32_t readInt32(const Json& message, const char* key, std::int32_t fallback);
// An id: anything that is not a whole number within 0..2^32-1 gives 0.
std::uint32_t readId(const Json& message, const char* key);
// A 32-bit unsigned value such as a parameter id, where 0 is a value like any
// other: nothing for a number that is not a whole number within 0..2^32-1.
std::optional<std::uint32_t> readUint32(const Json& message, const char* key, std::uint32_t fallback);
// The member itself when it is a number, for passing on as it is.
Json readNumberAsIs(const Json& message, const char* key, const Json& fallback);

}  // namespace kelp::bridge
