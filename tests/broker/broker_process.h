#pragma once

// Test helper: runs the real bridge executable as a launcher would (pipes on
// its standard streams, chosen environment) and reads what it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelp::bridge::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-broker-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A folder holding links to some of our test bundles (by bundle name), so a
// scan covers just those.
inline std::string linkTestBundles(const TempDir& dir, const std::vector<std::string>& names) {
  const std::string folder = dir / "bundles";
  std::filesystem::create_directories(folder);
  for (const auto& name : names)
    std::filesystem::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3",
                                              folder + "/" + name + ".vst3");
  return folder;
}

using Clock = std::chrono::steady_clock;

// Reads from fd into buffer until `done` says it is complete, EOF, or the limit.
template <class Done>
inline std::string readUntil(int fd, std::string& buffer, Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return buffer;
}

class BrokerProcess {
 public:
  // How the bridge's standard input is handed over: launchers differ.
  enum class Stdin { Blocking, NonBlocking };

  // env: variables to set (a value) or unset (nullopt) on top of ours.
  BrokerProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env, Stdin stdinMode = Stdin::Blocking) {
    int in[2], out[2], err[2];
    const int inFlags = O_CLOEXEC | (stdinMode == Stdin::NonBlocking ? O_NONBLOCK : 0);
    if (::pipe2(in, inFlags) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    // Only the bridge's end stays non-blocking; ours writes as usual.
    if (stdinMode == Stdin::NonBlocking) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) & ~O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{KELP_BRIDGE_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~BrokerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();  // the stream has ended with the process
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) ::close(fd);
  }

  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first line on standard output (without its newline), or empty.
  std::string firstLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    readUntil(stdout_, out_, [](const std::string& b) { return b.find('\n') != std::string::npos; }, limit);
    const auto nl = out_.find('\n');
    return nl == std::string::npos ? std::string() : out_.substr(0, nl);
  }

  // Everything on standard output or standard error until the stream ends.
  std::string allStdout(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(stdout_, out_, [](const std::string&) { return false; }, limit);
  }
  std::string allStderr(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(stderr_, err_, [](const std::string&) { return false; }, limit);
  }
  // Standard error up to the end of the first line that contains text.
  std::string stderrUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil(stderr_, err_, [&](const std::string& b) {
      const auto at = b.find(text);
      return at != std::string::npos && b.find('\n', at) != std::string::npos;
    }, limit);
  }

  // Keeps reading standard error on a thread of its own, so that a chatty
  // broker (sanitizer reports, plug-ins printing) never blocks on a full pipe.
  void drainStderr() {
    if (drain_.joinable() || stderr_ < 0) return;
    drain_ = std::thread([fd = stderr_] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
  }

  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status (or -signal), waiting at most limit; nullopt if still running.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
    int status = 0;
    if (ready <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
  std::thread drain_;
};

}  // namespace kelp::bridge::testing
