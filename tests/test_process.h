#pragma once

// Test helper: the one way tests and benchmarks start a program. It runs
// with pipes on the standard streams the test asks for and our environment
// with chosen changes; it never outlives its TestProcess.

#include "platform/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelp::bridge::testing {

using Clock = std::chrono::steady_clock;

// What one standard stream of the program is connected to.
enum class Stream {
  Inherit,     // the test's own
  Pipe,        // a pipe between the program and the test
  IntoStdout,  // standard error only: wherever standard output goes
};

struct SpawnOptions {
  Stream in = Stream::Pipe;
  Stream out = Stream::Pipe;
  Stream err = Stream::Inherit;
  // The program's end of its input pipe non-blocking (launchers differ);
  // the test's end stays blocking.
  bool nonBlockingStdin = false;
  // Variables set (a value) or unset (nullopt) on top of our environment.
  std::map<std::string, std::optional<std::string>> env;
};

// Milliseconds from now until the deadline, never negative.
inline int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A started program (argv[0] is its path, not looked up in PATH). Destroying
// it kills the process if it has not been reaped, reaps it, and closes the
// test's ends of its pipes. One thread uses it at a time, except that another
// may read a pipe end it was given.
class TestProcess {
 public:
  explicit TestProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto makePipe = [](int fds[2], int flags) { return ::pipe2(fds, O_CLOEXEC | flags) == 0; };
    if ((options.in == Stream::Pipe && !makePipe(in, options.nonBlockingStdin ? O_NONBLOCK : 0)) ||
        (options.out == Stream::Pipe && !makePipe(out, 0)) || (options.err == Stream::Pipe && !makePipe(err, 0))) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0) ::close(fd);
      return;
    }
    if (options.nonBlockingStdin && in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) & ~O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.err == Stream::IntoStdout) posix_spawn_file_actions_adddup2(&actions, out[1] >= 0 ? out[1] : 1, 2);

    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> vars = environment(options.env);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool spawned = !args.empty() && posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1], err[1]})
      if (fd >= 0) ::close(fd);
    if (!spawned) {
      for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) ::close(fd);
      return;
    }
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~TestProcess() {
    stop();
    closeStdin();
    for (int fd : {out_, err_})
      if (fd >= 0) ::close(fd);
  }

  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The test's ends of the pipes; -1 for a stream that is no pipe, or closed.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // All n bytes to the program's standard input; false once it is gone
  // (SIGPIPE must be ignored for that).
  bool write(const void* bytes, std::size_t n) { return platform::writeAll(in_, bytes, n); }

  // End of input for the program.
  void closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // SIGKILL, unless the process was reaped (its id may be another's by then).
  void kill() {
    if (started() && !status_) ::kill(pid_, SIGKILL);
  }

  // The exit status, or minus the signal that ended it, waiting at most
  // limit; nothing while it still runs. Later calls give the same at once.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (status_ || !started()) return status_;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    int ready;
    do {
      ready = ::poll(&p, 1, millisecondsUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
    reap();
    return status_;
  }

  // The process is gone when this returns: killed first if it still runs.
  void stop() {
    if (!started() || status_) return;
    kill();
    reap();
  }

 private:
  static std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : changes) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  void reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r != pid_ ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  int in_ = -1, out_ = -1, err_ = -1;
};

// Reads from fd, appending to buffer, until done(buffer) holds, the stream
// ends, or the limit has passed; returns buffer.
template <class Done>
std::string& readUntil(int fd, std::string& buffer, Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done(buffer)) {
    const int left = millisecondsUntil(deadline);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

// A program run to its end.
struct Finished {
  std::optional<int> status;  // as TestProcess::wait; nothing if it outran the limit (it was killed)
  std::string out;            // its standard output (and error, with err = IntoStdout) when piped
  std::string err;            // its standard error when piped
};

// Starts the program, gives it the end of its input at once when that is a
// pipe, collects what it writes on its output pipes until they end, and
// waits for its exit; everything within limit.
inline Finished runToEnd(const std::vector<std::string>& argv, const SpawnOptions& options,
                         std::chrono::milliseconds limit) {
  Finished result;
  TestProcess process(argv, options);
  if (!process.started()) return result;
  process.closeStdin();
  const auto deadline = Clock::now() + limit;
  std::vector<std::pair<int, std::string*>> open;
  if (process.out() >= 0) open.emplace_back(process.out(), &result.out);
  if (process.err() >= 0) open.emplace_back(process.err(), &result.err);
  while (!open.empty() && millisecondsUntil(deadline) > 0) {
    std::vector<pollfd> fds;
    for (const auto& [fd, text] : open) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), millisecondsUntil(deadline)) <= 0) continue;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      else
        open[i].second->append(chunk, static_cast<std::size_t>(n));
    }
  }
  result.status = process.wait(std::chrono::milliseconds(millisecondsUntil(deadline)));
  return result;
}

}  // namespace kelp::bridge::testing
