/*
 * Turns optional members of a JSON request into C++ values. Each reader finds its key through
 * member(), the numeric ones by way of number(), which also rejects other types. The integer
 * readers then branch on how the library stored the number, unsigned, signed or floating, so the
 * range test runs in that type before any cast. A member that is present but null counts as the
 * wrong type, not as missing.
 */
#include "formats/json_read.h"

#include <cmath>
#include <limits>

namespace kelp::bridge {

namespace {

// The pointer refers into message, so it must not outlive it.
const Json* member(const Json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// what: the rest of the sentence after the member's name in quotes.
[[noreturn]] void wrongType(const char* key, const char* what) {
  throw WrongMemberType("\"" + std::string(key) + "\"" + what);
}

// The member as a number, or the default when it is missing.
const Json* number(const Json& message, const char* key) {
  const Json* v = member(message, key);
  if (v && !v->is_number()) wrongType(key, " must be a number.");
  return v;
}

// A whole number within 0..2^32-1, or nothing.
std::optional<std::uint32_t> whole32(const Json& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // int64 range would turn negative there.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    // Parsed text holds only negative ones here, but a request built in code
    // may hold any.
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
    return static_cast<std::uint32_t>(i);
  }
  const double d = v.get<double>();
  // Written as a negated range so that NaN, which fails every comparison, is refused too; 7.0
  // gives 7, 7.5 nothing.
  if (!(d >= 0.0 && d <= 4294967295.0) || std::floor(d) != d) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

}  // namespace

bool readBool(const Json& message, const char* key, bool fallback) {
  const Json* v = member(message, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrongType(key, " must be a boolean.");
  return v->get<bool>();
}

std::string readString(const Json& message, const char* key, const std::string& fallback) {
  const Json* v = member(message, key);
  if (!v) return fallback;
  if (!v->is_string()) wrongType(key, " must be a string.");
  return v->get<std::string>();
}

double readNumber(const Json& message, const char* key, double fallback) {
  const Json* v = number(message, key);
  return v ? v->get<double>() : fallback;
}

std::int32_t readInt32(const Json& message, const char* key, std::int32_t fallback) {
  const Json* v = number(message, key);
  if (!v) return fallback;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // For example, 3000000000 becomes 2147483647.
    return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int32_t>(u);
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < lo ? lo : i > hi ? hi : static_cast<std::int32_t>(i);
  }
  const double d = v->get<double>();
  // NaN would slip past both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return fallback;
  if (d <= lo) return lo;
  if (d >= hi) return hi;
  return static_cast<std::int32_t>(d);
}

std::uint32_t readId(const Json& message, const char* key) {
  const Json* v = number(message, key);
  if (!v) return 0;
  // A missing id and an invalid one look the same to the caller.
  return whole32(*v).value_or(0);
}

std::optional<std::uint32_t> readUint32(const Json& message, const char* key, std::uint32_t fallback) {
  const Json* v = number(message, key);
  if (!v) return fallback;
  // An unusable number gives nothing here, never the fallback.
  return whole32(*v);
}

Json readNumberAsIs(const Json& message, const char* key, const Json& fallback) {
  const Json* v = number(message, key);
  // Copying the member keeps its stored kind, so a large integer is not rounded through double.
  return v ? *v : fallback;
}

}  // namespace kelp::bridge
