/*
 * Reads optional members of a JSON request into plain C++ types. Each reader looks its key up
 * through one shared helper, returns the default when the key is absent, and otherwise converts
 * the value. The integer readers first branch on how the number is stored, so range checks come
 * before narrowing.
 */
#include "broker/json_read.h"

#include <cmath>
#include <limits>

namespace kelp::bridge {

namespace {

// The pointer refers into message. An explicit JSON null counts as present, so it raises the type
// error instead of giving the fallback.
const Json* member(const Json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

}  // namespace

bool readBool(const Json& message, const char* key, bool fallback) {
  const Json* v = member(message, key);
  return v ? v->get<bool>() : fallback;
}

std::string readString(const Json& message, const char* key, const std::string& fallback) {
  const Json* v = member(message, key);
  return v ? v->get<std::string>() : fallback;
}

double readNumber(const Json& message, const char* key, double fallback) {
  const Json* v = member(message, key);
  return v ? v->get<double>() : fallback;
}

std::int32_t readInt32(const Json& message, const char* key, std::int32_t fallback) {
  const Json* v = member(message, key);
  if (!v) return fallback;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Unsigned comes first because is_number_integer is also true for unsigned values, and one above
  // the int64 range would be misread as signed.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int32_t>(u);
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < lo ? lo : i > hi ? hi : static_cast<std::int32_t>(i);
  }
  const double d = v->get<double>();  // throws for non-numbers
  if (std::isnan(d)) return fallback;
  // Both limits are tested before the cast, which is undefined for values out of range; 2.9
  // becomes 2 and -2.9 becomes -2.
  if (d <= lo) return lo;
  if (d >= hi) return hi;
  return static_cast<std::int32_t>(d);
}

std::uint32_t readId(const Json& message, const char* key) {
  const Json* v = member(message, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(u);
  }
  if (v->is_number_integer()) return 0;  // negative
  const double d = v->get<double>();     // throws for non-numbers
  // The negated range test also catches NaN. 7.0 gives 7, 7.5 gives 0.
  if (!(d >= 1.0 && d <= 4294967295.0) || std::floor(d) != d) return 0;
  return static_cast<std::uint32_t>(d);
}

}  // namespace kelp::bridge
