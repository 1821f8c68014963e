#pragma once

#include <string_view>

namespace kelp::bridge {

// Compares two secrets without stopping at the first difference, so the time
// taken does not tell an attacker how much of a guessed token was right. The
// length is not secret: different lengths return false at once.
// Pure; safe from any thread.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kelp::bridge
