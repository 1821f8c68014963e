// Hostile input: the "code" of a hello, as anything that reaches the bridge's port may send it before it is trusted.
#include "net/hand_off_code.h"

#include <cstdlib>
#include <string>

using namespace kelp::bridge;

namespace {

constexpr const char* kToken = "3f1c9a6e0b7d4c2a8e5f1b9d7c3a6e0f2b8d4c1a9e7f5b3d6c0a8e2f4b1d9c7a";
constexpr const char* kOrigin = "http://localhost:5173";
constexpr std::int64_t kNow = 81234567;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string code(reinterpret_cast<const char*>(data), size);
  HandOffCodes book(kToken);
  if (!book.redeem(code, kOrigin, kNow)) return 0;
  // Accepted only as the very text the token makes for its issue time and
  // nonce, within the lifetime, and only once.
  const std::size_t first = code.find('-');
  const std::int64_t issued = std::stoll(code.substr(0, first));
  const std::string nonce = code.substr(first + 1, 32);
  if (makeHandOffCode(kToken, kOrigin, issued, nonce) != code) std::abort();
  if (issued > kNow || kNow - issued > kHandOffCodeLifetime.count()) std::abort();
  if (book.redeem(code, kOrigin, kNow)) std::abort();
  return 0;
}
