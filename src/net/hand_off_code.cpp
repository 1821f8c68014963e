#include "net/hand_off_code.h"

#include "net/constant_time_equals.h"
#include "net/random_hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <iterator>

namespace kelp::bridge {

namespace {

constexpr std::size_t kNonceDigits = 32;
constexpr std::size_t kMacDigits = 64;
// More digits than any boot clock in milliseconds needs for millennia, and
// few enough that the value never overflows.
constexpr std::size_t kMaxIssuedDigits = 15;

bool lowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// The MAC's input names what it is for, so that no other use of the token as
// a key could ever produce a valid code; the origin is free text from a
// header, so the fixed-form members come first and it last.
std::string macOf(std::string_view token, std::string_view origin, std::string_view issued, std::string_view nonce) {
  std::string message = "kelp-bridge-hand-off\n";
  message.append(issued).append("\n").append(nonce).append("\n").append(origin);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr) {
    return {};  // never equal to a code's MAC, which has 64 digits
  }
  return hexOf(mac, length);
}

}  // namespace

std::int64_t handOffClockMs() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string makeHandOffCode(std::string_view token, std::string_view origin, std::int64_t issuedMs,
                            std::string_view nonce) {
  const std::string issued = std::to_string(issuedMs);
  return issued + "-" + std::string(nonce) + "-" + macOf(token, origin, issued, nonce);
}

std::string newHandOffCode(std::string_view token, std::string_view origin) {
  return makeHandOffCode(token, origin, handOffClockMs(), randomHex(kNonceDigits / 2));
}

bool HandOffCodes::redeem(std::string_view code, std::string_view origin, std::int64_t nowMs) {
  // Without a token there is no key: anyone could make a code.
  if (token_.empty()) return false;
  const std::size_t first = code.find('-');
  if (first == std::string_view::npos || first == 0 || first > kMaxIssuedDigits) return false;
  const std::string_view issued = code.substr(0, first);
  if (issued.size() > 1 && issued.front() == '0') return false;  // one spelling per code
  std::int64_t issuedMs = 0;
  for (const char c : issued) {
    if (c < '0' || c > '9') return false;
    issuedMs = issuedMs * 10 + (c - '0');
  }
  const std::string_view rest = code.substr(first + 1);
  if (rest.size() != kNonceDigits + 1 + kMacDigits || rest[kNonceDigits] != '-') return false;
  const std::string_view nonce = rest.substr(0, kNonceDigits);
  const std::string_view mac = rest.substr(kNonceDigits + 1);
  if (!lowerHex(nonce, kNonceDigits) || !lowerHex(mac, kMacDigits)) return false;
  if (!constantTimeEquals(macOf(token_, origin, issued, nonce), mac)) return false;
  // Made by a holder of the token for this origin: now its age and whether
  // it was spent. A code from the future was not made on this machine's clock.
  if (issuedMs > nowMs || nowMs - issuedMs > kHandOffCodeLifetime.count()) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = spent_.begin(); it != spent_.end();) {
    it = nowMs - it->second > kHandOffCodeLifetime.count() ? spent_.erase(it) : std::next(it);
  }
  if (spent_.size() >= kMaxSpent) return false;
  return spent_.emplace(std::string(nonce), issuedMs).second;
}

}  // namespace kelp::bridge
