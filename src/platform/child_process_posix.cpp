#include "platform/child_process.h"

#include "platform/fd_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelp::bridge::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The text of an errno value, from strerror_r: spawn() runs on any thread, and
// strerror() may share one buffer between threads. strerror_r() comes in two
// forms: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char* errorText(const char* gnuText, const char*) { return gnuText; }
[[maybe_unused]] const char* errorText(int posixResult, const char* buffer) {
  return posixResult == 0 ? buffer : "unknown error";
}

// Blocks until pid ends; the status converted by the Child::wait() convention.
std::int32_t reap(std::int32_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exitCodeFromStatus(status);
    if (r < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Moves fd above the standard descriptors, keeping close-on-exec. When our own
// 0, 1 or 2 were closed a new pipe end can land there, and the child's dup2
// onto 0 and 1 would then overwrite an end it still has to duplicate.
bool liftAboveStdio(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

}  // namespace

std::int32_t exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

PosixChild::PosixChild(std::int32_t pid, int writeFd, int readFd) : pid_(pid), writeFd_(writeFd), readFd_(readFd) {}

PosixChild::~PosixChild() {
  kill();
  wait();
  closeFd(writeFd_);
  closeFd(readFd_);
}

bool PosixChild::write(const void* bytes, std::size_t n) { return writeAll(writeFd_, bytes, n); }

std::uint64_t PosixChild::read(void* buffer, std::size_t capacity) { return readSome(readFd_, buffer, capacity); }

void PosixChild::kill() {
  std::lock_guard<std::mutex> lock(reapMutex_);
  // Once reaped the id may already belong to an unrelated process.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::int32_t PosixChild::wait() {
  {
    std::lock_guard<std::mutex> lock(reapMutex_);
    if (reaped_) return exitCode_;
  }
  // Wait for the end without reaping: until we reap under the lock the id
  // stays ours, so a kill() racing with this wait can never reach a process
  // that was given the same id afterwards.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  std::lock_guard<std::mutex> lock(reapMutex_);
  if (!reaped_) {
    exitCode_ = reap(pid_);
    reaped_ = true;
  }
  return exitCode_;
}

std::int32_t PosixChild::pid() const { return pid_; }

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "could not start the plugin host: no program given";
    return nullptr;
  }
  // Every end is close-on-exec from birth: another thread spawning at this
  // moment must not hand our pipe ends to its child, or our child would never
  // see end of file on its standard input.
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*fd);
    error = "could not create pipes";
    return nullptr;
  }
  for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) {
    if (!liftAboveStdio(*fd)) {
      for (int* f : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*f);
      error = "could not create pipes";
      return nullptr;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so only 0 and 1 survive the exec;
  // standard error is inherited as it is.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(toChild[0]);
  closeFd(fromChild[1]);
  if (rc != 0) {
    closeFd(toChild[1]);
    closeFd(fromChild[0]);
    char text[256];
    error = std::string("could not start the plugin host: ") + errorText(::strerror_r(rc, text, sizeof text), text);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid, toChild[1], fromChild[0]);
}

}  // namespace kelp::bridge::platform
