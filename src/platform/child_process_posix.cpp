#include "platform/child_process.h"

#include "platform/confinement.h"
#include "platform/fd_io.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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

// Whether the variable definition entry ("NAME=value") is of name.
bool definesVariable(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Our environment for a child: everything we have, with kParentPidVariable
// naming us (a value we inherited ourselves names our own parent, not us)
// and the confinement's variables in place of ours.
std::vector<std::string> childEnvironment(const Confinement* confinement) {
  std::vector<std::string> replaced{kParentPidVariable};
  if (confinement)
    for (const auto& [name, value] : confinement->environment) replaced.push_back(name);
  std::vector<std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool keep = true;
    for (const std::string& name : replaced) keep = keep && !definesVariable(*e, name);
    if (keep) vars.emplace_back(*e);
  }
  vars.push_back(std::string(kParentPidVariable) + "=" + std::to_string(::getpid()));
  if (confinement)
    for (const auto& [name, value] : confinement->environment) vars.push_back(name + "=" + value);
  return vars;
}

// Starts the child with posix_spawn; 0 or the errno.
int startPlain(std::vector<char*>& args, std::vector<char*>& envp, const int toChild[2], const int fromChild[2],
               pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so only 0 and 1 survive the exec;
  // standard error is inherited as it is.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Starts the child confined; 0 or the errno of the step that failed. posix_spawn
// cannot join namespaces, so this forks: between fork and exec the child
// makes system calls only, since a lock another thread of ours held at the
// fork stays held in the copy for good.
int startConfined(const Confinement& c, std::vector<char*>& args, std::vector<char*>& envp, int input, int output,
                  pid_t& pid) {
  // The child's errno if it fails before or in exec; end of file once exec
  // has closed it.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || !liftAboveStdio(report[0]) || !liftAboveStdio(report[1])) {
    const int e = errno;
    closeFd(report[0]);
    closeFd(report[1]);
    return e;
  }
  // Joining a mount namespace moves the working folder to its root.
  char cwd[4096];
  const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
  struct rlimit fileLimit {};
  fileLimit.rlim_cur = fileLimit.rlim_max = static_cast<rlim_t>(c.maxFileBytes);

  pid = ::fork();
  if (pid == 0) {
    const auto fail = [&] {
      const int e = errno;
      (void)::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    // The user namespace first: it gives the rights to join the others.
    if (c.userNamespace >= 0 && ::setns(c.userNamespace, CLONE_NEWUSER) != 0) fail();
    if (c.mountNamespace >= 0 && ::setns(c.mountNamespace, CLONE_NEWNS) != 0) fail();
    if (c.networkNamespace >= 0 && ::setns(c.networkNamespace, CLONE_NEWNET) != 0) fail();
    if (c.userNamespace >= 0) {
      if (haveCwd) (void)::chdir(cwd);
      // Joining gave us every capability in the namespace; a bridge run by
      // root would pass them through exec (unmounting the cap, for one).
      for (int cap = 0; cap <= 63; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    if (c.maxFileBytes > 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0 || ::setrlimit(RLIMIT_FSIZE, &fileLimit) != 0) fail();
    }
    // dup2 clears close-on-exec on the target, so only 0 and 1 survive the
    // exec; standard error is inherited as it is.
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0) fail();
    ::execve(args[0], args.data(), envp.data());
    fail();
  }
  closeFd(report[1]);
  if (pid < 0) {
    const int e = errno;
    closeFd(report[0]);
    return e;
  }
  int childError = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    reap(pid);
    pid = -1;
    return childError != 0 ? childError : ECHILD;
  }
  return 0;
}

// Blocks until the process `parent` has ended. pidfd names that very process;
// without one (no pidfd_open, or none to spare) we look at our parent id.
void waitForParentEnd(int pidfd, pid_t parent) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, -1);
      if (r > 0) return;
      if (r < 0 && errno != EINTR) break;
    }
  }
  while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

bool PosixChild::write(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (n > 0) {
    const std::int64_t written = tryWrite(p, n, nullptr, 0);
    if (written < 0) return false;
    p += written;
    n -= static_cast<std::size_t>(written);
    if (n == 0) break;
    awaitRoom(-1);
  }
  return true;
}

void PosixChild::awaitRoom(int timeoutMs) { awaitWritable(writeFd_, timeoutMs); }

std::int64_t PosixChild::tryWrite(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) {
  return writeSomeNow(writeFd_, head, headSize, body, bodySize);
}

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
  return spawn(argv, error, nullptr);
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, std::string& error, const Confinement* confinement) {
  if (argv.empty()) {
    error = "could not start the plugin host: no program given";
    return nullptr;
  }
  // Every end is close-on-exec from birth: another thread spawning at this
  // moment must not hand our pipe ends to its child, or our child would never
  // see end of file on its standard input.
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  const auto closeAll = [&] {
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*fd);
  };
  const auto pipeError = [] { return errno == EMFILE || errno == ENFILE ? kOutOfOpenFiles : "could not create pipes"; };
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    error = pipeError();
    closeAll();
    return nullptr;
  }
  for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) {
    if (!liftAboveStdio(*fd)) {
      error = pipeError();
      closeAll();
      return nullptr;
    }
  }

  // Only our end of the child's input is non-blocking (the flag belongs to
  // that end alone, not to the child's): a writer can then offer bytes
  // without ever waiting on a child that stopped reading.
  const int inputFlags = ::fcntl(toChild[1], F_GETFL);
  if (inputFlags < 0 || ::fcntl(toChild[1], F_SETFL, inputFlags | O_NONBLOCK) != 0) {
    closeAll();
    error = "could not create pipes";
    return nullptr;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> vars = childEnvironment(confinement);
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = confinement ? startConfined(*confinement, args, envp, toChild[0], fromChild[1], pid)
                             : startPlain(args, envp, toChild, fromChild, pid);
  closeFd(toChild[0]);
  closeFd(fromChild[1]);
  if (rc != 0) {
    closeFd(toChild[1]);
    closeFd(fromChild[0]);
    if (rc == EMFILE || rc == ENFILE) {
      error = kOutOfOpenFiles;
      return nullptr;
    }
    char text[256];
    error = std::string("could not start the plugin host: ") + errorText(::strerror_r(rc, text, sizeof text), text);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid, toChild[1], fromChild[0]);
}

// Why not PR_SET_PDEATHSIG: on Linux it fires when the *thread* that started
// the child ends, not its process, and the broker starts hosts from command
// threads that end long before the plug-in is unloaded. Instead the child
// watches the broker's process itself: a pidfd for it becomes readable when
// the whole process has ended (SIGKILL included), and a small detached thread
// waiting on it ends us with _exit, which runs no exit handlers and takes no
// lock a hung plug-in could hold. The broker's id comes from spawn() through
// the environment, so a broker that died before we got here is caught too:
// we would already have been handed to another parent.
void endWithBroker() {
  const char* text = std::getenv(kParentPidVariable);
  if (text == nullptr) return;
  char* end = nullptr;
  const long parent = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parent <= 1) return;
  // Plug-ins that start programs of their own need not see it.
  ::unsetenv(kParentPidVariable);  // NOLINT(concurrency-mt-unsafe): called before any other thread exists
  const auto broker = static_cast<pid_t>(parent);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, broker, 0));
  // Looked at only after the pidfd is open: if the broker is still our parent
  // now, that pidfd names it and not a later process given the same id.
  if (::getppid() != broker) ::_exit(0);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::thread([pidfd, broker] {
    waitForParentEnd(pidfd, broker);
    ::_exit(0);
  }).detach();
}

}  // namespace kelp::bridge::platform
