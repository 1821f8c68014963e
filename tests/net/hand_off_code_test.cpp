#include "net/hand_off_code.h"

#include "net/process_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace kelp::bridge::testing {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOrigin = "http://localhost:5173";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
constexpr std::int64_t kIssued = 1'000'000;
constexpr std::int64_t kLifetime = kHandOffCodeLifetime.count();

TEST(HandOffCode, IsIssuedNonceAndMacAndTellsNothingOfTheToken) {
  const std::string code = newHandOffCode(kToken, kOrigin);
  EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]*-[0-9a-f]{32}-[0-9a-f]{64}"))) << code;
  EXPECT_EQ(code.find(kToken), std::string::npos);
  EXPECT_NE(newHandOffCode(kToken, kOrigin), code) << "each code has a nonce of its own";
  // The same inputs make the same code; each of them changes it.
  const std::string fixed = makeHandOffCode(kToken, kOrigin, kIssued, kNonce);
  EXPECT_EQ(makeHandOffCode(kToken, kOrigin, kIssued, kNonce), fixed);
  EXPECT_NE(makeHandOffCode("other", kOrigin, kIssued, kNonce), fixed);
  EXPECT_NE(makeHandOffCode(kToken, "http://127.0.0.1:5173", kIssued, kNonce), fixed);
}

// The bridge exits with command threads still running, one of which may be
// making or checking a code, so MACs must still come out right in the exit
// handlers. This one is registered first, so it runs after all the others.
void macAtExit() {
  // The code of these inputs, its MAC worked out apart (Python's hmac).
  const bool right = makeHandOffCode(kToken, kOrigin, kIssued, kNonce) ==
                     "1000000-00112233445566778899aabbccddeeff-"
                     "b992defba3d5254706531815dc4f23bda932ed9a08442c08a160bf05f6fc571d";
  std::_Exit(right ? 0 : 3);
}

TEST(HandOffCodeDeathTest, MacsAreStillMadeWhileTheBridgeExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose libcrypto nothing has used
  EXPECT_EXIT(
      {
        std::atexit(macAtExit);
        keepCryptoStateUntilExit();
        (void)makeHandOffCode(kToken, kOrigin, kIssued, kNonce);
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): the death test's process has no other thread
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HandOffCode, IsSpentOnceForItsOriginWithinItsLifetime) {
  HandOffCodes book(kToken);
  const std::string code = makeHandOffCode(kToken, kOrigin, kIssued, kNonce);
  EXPECT_FALSE(book.redeem(code, "http://127.0.0.1:5173", kIssued + 10)) << "another origin";
  EXPECT_TRUE(book.redeem(code, kOrigin, kIssued + kLifetime)) << "the refusal above spent nothing";
  EXPECT_FALSE(book.redeem(code, kOrigin, kIssued + kLifetime)) << "a second use";

  // Long after, when its entry was long pruned, it is still refused: expired.
  const std::string later = makeHandOffCode(kToken, kOrigin, kIssued + 5 * kLifetime, kNonce);
  EXPECT_TRUE(book.redeem(later, kOrigin, kIssued + 5 * kLifetime)) << "a new code with the nonce reused";
  EXPECT_FALSE(book.redeem(code, kOrigin, kIssued + 6 * kLifetime));
}

TEST(HandOffCode, RefusesWhatWasNotMadeWithTheTokenOrIsOutOfTime) {
  const std::string good = makeHandOffCode(kToken, kOrigin, kIssued, kNonce);
  std::string flipped = good;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string mac = good.substr(good.rfind('-') + 1);
  const struct {
    const char* what;
    std::string code;
    std::int64_t now;
  } cases[] = {
      {"expired", good, kIssued + kLifetime + 1},
      {"issued after now", good, kIssued - 1},
      {"another token's", makeHandOffCode("another token", kOrigin, kIssued, kNonce), kIssued},
      {"one MAC digit changed", flipped, kIssued},
      {"issued changed", std::to_string(kIssued - 1) + good.substr(good.find('-')), kIssued},
      {"issued with a leading zero", "0" + good, kIssued},
      {"upper-case MAC", good.substr(0, good.rfind('-') + 1) + std::regex_replace(mac, std::regex("a"), "A"), kIssued},
      {"MAC cut short", good.substr(0, good.size() - 1), kIssued},
      {"no issued", good.substr(good.find('-')), kIssued},
      {"the token itself", kToken, kIssued},
      {"empty", "", kIssued},
      {"dashes only", "--", kIssued},
      {"issued too long", std::string(40, '9') + good.substr(good.find('-')), kIssued},
  };
  for (const auto& c : cases) {
    HandOffCodes book(kToken);
    EXPECT_FALSE(book.redeem(c.code, kOrigin, c.now)) << c.what << ": " << c.code;
  }
  // Without a token nothing is a key, so nothing is a code.
  HandOffCodes keyless("");
  EXPECT_FALSE(keyless.redeem(makeHandOffCode("", kOrigin, kIssued, kNonce), kOrigin, kIssued));
}

TEST(HandOffCode, AFullBookRefusesUntilItsCodesExpire) {
  HandOffCodes book(kToken);
  auto nonce = [](std::size_t i) {
    std::string n = std::to_string(i);
    return std::string(32 - n.size(), '0') + n;
  };
  for (std::size_t i = 0; i < HandOffCodes::kMaxSpent; ++i) {
    ASSERT_TRUE(book.redeem(makeHandOffCode(kToken, kOrigin, kIssued, nonce(i)), kOrigin, kIssued)) << i;
  }
  const std::string next = makeHandOffCode(kToken, kOrigin, kIssued + kLifetime, nonce(HandOffCodes::kMaxSpent));
  EXPECT_FALSE(book.redeem(next, kOrigin, kIssued + kLifetime));
  EXPECT_TRUE(book.redeem(next, kOrigin, kIssued + kLifetime + 1)) << "the first ones expired";
}

}  // namespace
}  // namespace kelp::bridge::testing
