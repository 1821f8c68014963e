#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge::platform {

struct Confinement;  // confinement.h

// A running child process with a pipe to its standard input and one from its
// standard output; its standard error is shared with ours. Owned through a
// unique pointer: destroying it always ends and reaps the process.
//
// One thread may block in read() while others call write(), kill() and
// finally wait() or the destructor. Writers must not overlap each other.
class Child {
 public:
  // Kills the process if it has not been reaped yet, reaps it, closes both pipe ends.
  virtual ~Child() = default;
  // Any thread, writers serialised by the caller; true when all n bytes went out
  // (n == 0 is true at once). Waits while the pipe is full. A child that has
  // gone gives false, never SIGPIPE.
  virtual bool write(const void* bytes, std::size_t n) = 0;
  // Any thread, serialised with write() by the caller; never waits. Writes
  // what the pipe takes now of head and then body: the count written (0 when
  // the pipe is full), or -1 when the child has gone.
  virtual std::int64_t tryWrite(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) = 0;
  // The thread that writes, after tryWrite took nothing: returns once the
  // pipe has room, once the child has gone, or after timeoutMs.
  virtual void awaitRoom(int timeoutMs) = 0;
  // The one reader thread; one read of up to capacity bytes, 0 at end of stream or error.
  virtual std::uint64_t read(void* buffer, std::size_t capacity) = 0;
  // Any thread; sends SIGKILL unless already reaped. Never waits.
  virtual void kill() = 0;
  // Any one thread at a time; blocks until the process ends. Exit status 0..255,
  // -signal when killed by a signal (SIGKILL gives -9), -1 for a stopped report.
  // Later calls return the same code at once.
  virtual std::int32_t wait() = 0;
  // Any thread; the process id.
  virtual std::int32_t pid() const = 0;
};

// The POSIX implementation, made by spawn().
class PosixChild final : public Child {
 public:
  // Takes ownership of both descriptors.
  PosixChild(std::int32_t pid, int writeFd, int readFd);
  ~PosixChild() override;
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  bool write(const void* bytes, std::size_t n) override;
  std::int64_t tryWrite(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) override;
  void awaitRoom(int timeoutMs) override;
  std::uint64_t read(void* buffer, std::size_t capacity) override;
  void kill() override;
  std::int32_t wait() override;
  std::int32_t pid() const override;

 private:
  std::int32_t pid_;
  int writeFd_;  // our end of the pipe to the child's standard input; non-blocking
  int readFd_;   // our end of the pipe from the child's standard output
  // Guards reaped_ and exitCode_; never held while blocking for the child's
  // end, so kill() from another thread never waits behind wait().
  std::mutex reapMutex_;
  bool reaped_ = false;
  std::int32_t exitCode_ = 0;  // valid once reaped_
};

// Converts a waitpid() status to the exit-code convention of Child::wait().
std::int32_t exitCodeFromStatus(int status);

// Any thread. Starts argv[0] (a path, not looked up in PATH) with argv as its
// arguments and our environment, its standard input and output connected to
// the returned Child. Null with error set on failure: kOutOfOpenFiles when the
// process or the system has no descriptor left for the pipes or the child,
// else "could not create pipes" or "could not start the plugin host: " +
// strerror text. Safe against other
// threads spawning at the same time: no child inherits another child's pipes.
// The child's environment also names our process id (kParentPidVariable),
// for endWithBroker().
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, std::string& error);

// As spawn(argv, error), and the child is confined before its program runs:
// it joins the confinement's namespaces, gets its variables in place of ours
// and its cap on file sizes. A child that cannot join them is not started
// ("could not start the plugin host: " + strerror text). Null confinement:
// spawn(argv, error).
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, std::string& error, const Confinement* confinement);

// spawn()'s error when the descriptors ran out (EMFILE, ENFILE): a limit the
// user can do something about, so said in words for the user.
inline constexpr const char* kOutOfOpenFiles =
    "The bridge has run out of open files. Close some plugins and try again.";

// The variable through which spawn() tells a child which process started it.
inline constexpr const char* kParentPidVariable = "KELP_BRIDGE_PARENT_PID";

// Called once, first thing, by each child mode (host and scans) on its main
// thread, before any plug-in code runs. In a process that spawn() started, it
// ties the process's life to the broker's: the process ends (_exit) as soon
// as the broker is gone, however it died and whatever a plug-in is doing,
// and at once when the broker died before this call. In a process started
// some other way (by hand) it does nothing.
void endWithBroker();

}  // namespace kelp::bridge::platform
