#pragma once
// A JACK server with its dummy driver (Debian jackd2), started by a test on a
// server name of its own so that tests running side by side never share one.

#include "../test_process.h"
#include "../xvfb_server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge::testing {

inline constexpr const char* kJackdPath = "/usr/bin/jackd";
inline constexpr const char* kJackWaitPath = "/usr/bin/jack_wait";

inline bool jackInstalled() { return ::access(kJackdPath, X_OK) == 0 && ::access(kJackWaitPath, X_OK) == 0; }

#define KELP_SKIP_WITHOUT_JACK()                                           \
  do {                                                                     \
    if (!::kelp::bridge::testing::jackInstalled()) {                       \
      GTEST_SKIP() << "jackd2 is not installed (scripts/install-deps.sh)"; \
    }                                                                      \
  } while (0)

class JackServer {
 public:
  // 48000 Hz, periods of `frames`, two channels each way. Synchronous: the
  // server waits each period until every client has finished (jackd -S), so
  // a client that is late (nothing runs real-time here) delays the period
  // rather than missing it, and what a test records is exactly what was
  // played; asynchronous (jackd's default) repeats or drops a late client's
  // block, as on a real sound card.
  enum class Mode { Asynchronous, Synchronous };
  explicit JackServer(int frames = 128, Mode mode = Mode::Asynchronous)
      : name_("kelp-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter())),
        // Through setpriv, so that the server dies with the thread that
        // started it even when the test is killed.
        process_(arguments(name_, frames, mode), SpawnOptions{Stream::Pipe,
                                                              Stream::Pipe,
                                                              Stream::IntoStdout,
                                                              false,
                                                              // The D-Bus reservation of sound cards is for real
                                                              // hardware; the dummy driver needs none.
                                                              {{"JACK_NO_AUDIO_RESERVATION", "1"}}}) {
    if (!process_.started()) return;
    // jackd writes as it runs; a full pipe would stall it.
    drain_ = std::thread([fd = process_.out(), this] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) log_.append(chunk, static_cast<std::size_t>(n));
    });
    // jack_wait -w waits for the server, but gives up at once when it finds
    // the server's socket before the server answers on it: asked again until
    // the deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!running_ && Clock::now() < deadline && !process_.wait(std::chrono::milliseconds(0))) {
      TestProcess wait({kJackWaitPath, "-s", name_, "-w", "-t", "5"},
                       SpawnOptions{Stream::Pipe, Stream::Pipe, Stream::IntoStdout, false, {}});
      std::string said;
      readUntil(
          wait.out(), said, [](const std::string&) { return false; }, std::chrono::seconds(10));
      const std::optional<int> status = wait.wait(std::chrono::seconds(1));
      running_ = status == 0;
      if (!running_) waitSaid_ = "jack_wait " + (status ? std::to_string(*status) : "running") + ": " + said;
    }
  }
  ~JackServer() { stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool running() const { return running_; }
  const std::string& name() const { return name_; }
  // What jackd printed; complete once stop() returned.
  const std::string& log() const { return log_; }
  // Why the server was not seen running, from jack_wait.
  const std::string& waitSaid() const { return waitSaid_; }

  void stop() {
    running_ = false;
    // Asked to end, jackd removes its sockets and shared memory; killed, it
    // leaves them behind under its name.
    if (process_.started() && !process_.wait(std::chrono::milliseconds(0))) {
      ::kill(process_.pid(), SIGTERM);
      process_.wait(std::chrono::seconds(10));
    }
    process_.stop();
    if (drain_.joinable()) drain_.join();
  }

 private:
  static std::vector<std::string> arguments(const std::string& name, int frames, Mode mode) {
    std::vector<std::string> args{kSetprivPath, "--pdeathsig", "KILL", "--", kJackdPath, "--no-realtime"};
    if (mode == Mode::Synchronous) args.emplace_back("-S");
    const std::vector<std::string> rest{"-n", name, "-d", "dummy", "-r", "48000", "-p", std::to_string(frames),
                                        "-C", "2",  "-P", "2"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string name_;
  TestProcess process_;
  std::string waitSaid_;
  std::string log_;  // written by drain_ only, read after it ended
  std::thread drain_;
  bool running_ = false;
};

}  // namespace kelp::bridge::testing
