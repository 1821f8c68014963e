#include "broker/scan_child.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelp::bridge {
namespace {

// A shell child that prints the given bytes (printf escapes) on its output.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ScanChild, ReturnsTheFirstMessageParsed) {
  std::string error;
  // 12 = kind byte + 11 payload bytes; a second message is never read.
  const auto report = runOnce(sh(R"(printf '\014\000\000\000\001{"ok":true}\003\000\000\000\001{}')"), 5000, error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(*report, Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(error.empty());
}

TEST(ScanChild, IsKilledAsSoonAsItHasReported) {
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const auto report = runOnce(sh(R"(printf '\003\000\000\000\002{}'; exec sleep 30)"), 20000, error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(report) << error;  // the audio kind is taken too
  EXPECT_EQ(*report, Json::object());
}

TEST(ScanChild, TellsWhyThereIsNoReport) {
  struct Case {
    std::vector<std::string> argv;
    std::int32_t timeoutMs;
    const char* error;
  } cases[] = {
      {sh("exit 0"), 5000, "did not report"},
      {sh("exit 3"), 5000, "did not report"},
      {sh("kill -SEGV $$"), 5000, "crashed while loading"},
      {sh(R"(printf '\005\000\000\000\001oops'; exit 0)"), 5000, "did not report"},  // not JSON
      {sh(R"(printf '\000\000\000\000\001'; exit 0)"), 5000, "did not report"},      // damaged framing
      {sh("exec sleep 30"), 200, "timed out"},
      {{"/no/such/program"}, 5000, "could not start the plugin host: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(runOnce(c.argv, c.timeoutMs, error)) << c.argv.back();
    EXPECT_EQ(error, c.error) << c.argv.back();
  }
}

}  // namespace
}  // namespace kelp::bridge
