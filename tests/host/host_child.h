#pragma once

// Test helper: a real `kelp-plugin-bridge --host` child on two pipes, with
// the broker's side of the protocol done by hand.

#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge::testing {

class HostChild {
 public:
  // Extra variables (a value) or removed ones (nullopt) for the child.
  explicit HostChild(std::map<std::string, std::optional<std::string>> env = {})
      : process_({KELP_BRIDGE_EXE, "--host"}, options(std::move(env))) {
    EXPECT_TRUE(process_.started());
  }

  // Bytes already framed (one message or several).
  void sendRaw(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(process_.write(bytes.data(), bytes.size())); }
  void sendJson(const Json& j) { sendRaw(encodePipe(PipeKind::Json, toJsonText(j))); }

  // The next whole message, reading as needed; nothing at the end of the
  // output or by the deadline.
  std::optional<PipeMessage> next(Clock::time_point until) {
    for (;;) {
      std::string error;
      if (auto m = reader_.next(error)) return m;
      EXPECT_EQ(error, "");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{process_.out(), POLLIN, 0};
      if (!error.empty() || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      uint8_t buffer[65536];
      const ssize_t n = ::read(process_.out(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      reader_.feed(buffer, static_cast<size_t>(n));
    }
  }
  // The next message as JSON; an audio message instead is a test failure.
  std::optional<Json> nextJson(Clock::time_point until) {
    const auto m = next(until);
    if (!m) return std::nullopt;
    if (m->first != PipeKind::Json) {
      ADD_FAILURE() << "expected a JSON message";
      return std::nullopt;
    }
    Json j;
    std::string error;
    EXPECT_TRUE(parseJsonText(std::string(m->second.begin(), m->second.end()), j, error)) << error;
    return j;
  }

  TestProcess& process() { return process_; }

 private:
  static SpawnOptions options(std::map<std::string, std::optional<std::string>> env) {
    SpawnOptions o;
    o.env = std::move(env);
    return o;
  }

  TestProcess process_;
  PipeReader reader_;
};

}  // namespace kelp::bridge::testing
