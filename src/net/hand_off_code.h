#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelp::bridge {

// A hand-off code: what a launcher puts in the page's address instead of the
// session token, which a page then exchanges in its hello for the session.
// Whoever holds the token (the launcher that read the bridge's announcement,
// or a later one that read the runtime file) makes one without asking the
// bridge: the code is ISSUED-NONCE-MAC, where ISSUED is the boot clock in
// milliseconds, NONCE 16 random bytes in hex and MAC the HMAC-SHA-256, keyed
// with the token, of the origin the launcher checked, ISSUED and NONCE. It
// tells nothing of the token, so a code read from the process table is worth
// at most one session, for that origin, within kHandOffCodeLifetime.
inline constexpr std::chrono::milliseconds kHandOffCodeLifetime{30000};

// The boot clock (CLOCK_BOOTTIME) in milliseconds: one clock for every
// process of the machine, which never jumps, so a code made by one process
// is judged by the same time in another.
std::int64_t handOffClockMs();

// The code for origin, issued at issuedMs with this nonce (32 lower-case hex
// digits). Pure; safe from any thread.
std::string makeHandOffCode(std::string_view token, std::string_view origin, std::int64_t issuedMs,
                            std::string_view nonce);

// A fresh code for origin, issued now.
std::string newHandOffCode(std::string_view token, std::string_view origin);

// The bridge's side: which codes were made with its token and are still
// unspent. Any thread.
class HandOffCodes {
 public:
  explicit HandOffCodes(std::string token) : token_(std::move(token)) {}

  // Spends code when it was made with the token for this origin, was issued
  // within the lifetime before nowMs (and not after it) and was never spent
  // before; true then. The MAC is compared in constant time, and nothing
  // about a refused code is remembered.
  bool redeem(std::string_view code, std::string_view origin, std::int64_t nowMs);

  // Codes spent and not yet expired that are remembered at most. A code
  // beyond them is refused until older ones expire: each took the token to
  // make, so only a holder of the token can fill the book, and it then
  // fails closed.
  static constexpr std::size_t kMaxSpent = 4096;

 private:
  const std::string token_;
  std::mutex mutex_;                           // guards spent_; held only to look up, prune and insert
  std::map<std::string, std::int64_t> spent_;  // nonce -> issued (ms) of codes spent, until they expire
};

}  // namespace kelp::bridge
