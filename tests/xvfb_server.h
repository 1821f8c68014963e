#pragma once

// Test helper: a real X server (Xvfb) of the test's own, on a display number
// it chooses itself, so that tests needing a display run side by side. It
// never outlives its XvfbServer, nor the thread that made it (make it on the
// test's own thread).
//
//   KELP_SKIP_WITHOUT_XVFB();          // in the test or its SetUp
//   testing::XvfbServer x;
//   ASSERT_TRUE(x.started()) << x.error();
//   ... XOpenDisplay(x.display().c_str()), or DISPLAY=x.display() for a child

#include "test_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kelp::bridge::testing {

inline constexpr const char* kXvfbPath = "/usr/bin/Xvfb";
inline constexpr const char* kSetprivPath = "/usr/bin/setpriv";  // util-linux, on every Debian system

inline bool xvfbInstalled() { return ::access(kXvfbPath, X_OK) == 0; }

// Skips the calling test when there is no Xvfb; CI has it (scripts/install-deps.sh).
#define KELP_SKIP_WITHOUT_XVFB()                                                      \
  do {                                                                                \
    if (!::kelp::bridge::testing::xvfbInstalled()) {                                  \
      GTEST_SKIP() << "needs Xvfb (" << ::kelp::bridge::testing::kXvfbPath            \
                   << ", Debian package xvfb, installed by scripts/install-deps.sh)"; \
    }                                                                                 \
  } while (false)

// A display name nobody serves (no socket or lock file for its number), for
// tests of a bridge that cannot reach its display.
inline std::string unservedDisplay() {
  for (int n = 4000;; ++n) {
    const std::string number = std::to_string(n);
    if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
        ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0)
      return ":" + number;
  }
}

class XvfbServer {
 public:
  // One screen of 1280 x 800 at 24 bits. Xvfb writes the display number it
  // chose to its standard output once it accepts clients, so a server that
  // has started() is ready.
  explicit XvfbServer(std::chrono::milliseconds limit = std::chrono::seconds(20))
      // Through setpriv, so that the server dies with the thread that started
      // it even when the test never gets to its destructor (a crash, a
      // time-out, _Exit, a static never destroyed).
      : process_({kSetprivPath, "--pdeathsig", "KILL", "--", kXvfbPath, "-displayfd", "1", "-nolisten", "tcp",
                  "-noreset", "-screen", "0", "1280x800x24"},
                 SpawnOptions{Stream::Inherit, Stream::Pipe, Stream::Pipe, false, {}}) {
    if (!process_.started()) {
      error_ = std::string("could not start ") + kXvfbPath;
      return;
    }
    // Its log (keyboard compiler warnings and more) must never fill the pipe
    // and stall the server; kept for the error message.
    drain_ = std::thread([this, fd = process_.err()] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        std::lock_guard<std::mutex> lock(logMutex_);
        if (log_.size() < kLogLimit) log_.append(chunk, static_cast<std::size_t>(n));
      }
    });
    std::string out;
    readUntil(
        process_.out(), out, [](const std::string& b) { return b.find('\n') != std::string::npos; }, limit);
    const std::size_t digits = out.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || out[digits] != '\n') {
      stop();
      error_ = "Xvfb did not report its display: " + log();
      return;
    }
    display_ = ":" + out.substr(0, digits);
  }

  ~XvfbServer() { stop(); }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Serving clients on display().
  bool started() const { return !display_.empty() && !stopped_; }
  // ":N", empty when it did not start.
  const std::string& display() const { return display_; }
  // Why it did not start.
  const std::string& error() const { return error_; }
  pid_t pid() const { return process_.pid(); }

  // Ends the server as a desktop session ending would (SIGTERM, then SIGKILL
  // when it lingers) and reaps it; its clients see their connection close.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (process_.started()) {
      ::kill(process_.pid(), SIGTERM);
      if (!process_.wait(std::chrono::seconds(5))) process_.stop();
    }
    if (drain_.joinable()) drain_.join();  // its end of the pipe is closed now
  }

  // What Xvfb logged so far.
  std::string log() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

 private:
  static constexpr std::size_t kLogLimit = 1 << 16;

  TestProcess process_;
  std::string display_;
  std::string error_;
  bool stopped_ = false;
  mutable std::mutex logMutex_;  // guards log_, appended by drain_
  std::string log_;
  std::thread drain_;  // reads the server's standard error until it ends
};

}  // namespace kelp::bridge::testing
