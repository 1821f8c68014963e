/*
 * Starts child programs with posix_spawn and hands back their pids without waiting for them, so
 * reaping is left to the caller. Both starters build their attributes and argument array through
 * the same helpers, and differ in how they find the program and what they wire to its descriptors.
 * On success the caller also owns the two pipe ends in the bridge's result; on failure none stay
 * open.
 */
#include "launcher/bridge_process.h"

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace kelp::bridge {

namespace {

// What a started program gets of our signal state: nothing blocked (we
// block the signals we read through a signalfd, and a blocked mask survives
// exec) and the stop signals at their defaults.
bool setSignalDefaults(posix_spawnattr_t& attr) {
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGPIPE is listed because main ignores it, and an ignored signal stays ignored across exec.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  // Each attribute counts only if its flag is set below. Process group 0 makes the child lead a
  // new group numbered by its own pid.
  return posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
         posix_spawnattr_setpgroup(&attr, 0) == 0 &&
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
}

std::string errorText(int code) {
  char text[256];
  // This strerror_r returns the message's address, which need not be the buffer, so the result is
  // used and not text.
  return ::strerror_r(code, text, sizeof text);
}

// The result borrows the strings' storage: keep them alive and unchanged until the spawn returns.
// Two strings give three entries, the last the null that ends argv.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

BridgeProcess startBridge(const std::vector<std::string>& argv, std::string& error) {
  BridgeProcess bridge;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    for (const int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
    error = "could not create pipes";
    return bridge;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy; our ends stay close-on-exec, so
  // no browser we start later holds the bridge's input open.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  pid_t pid = -1;
  int rc = setSignalDefaults(attr) ? 0 : EINVAL;
  if (rc == 0) rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed by now; an open out[1] here would keep the output from ever
  // reading as ended.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    error = "could not start " + argv[0] + ": " + errorText(rc);
    return bridge;
  }
  bridge.pid = pid;
  bridge.input = in[1];
  bridge.output = out[0];
  return bridge;
}

pid_t startOpener(const std::string& program, const std::string& argument, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::vector<std::string> args{program, argument};
  std::vector<char*> argp = pointers(args);
  pid_t pid = -1;
  int rc = setSignalDefaults(attr) ? 0 : EINVAL;
  if (rc == 0) rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "could not start " + program + ": " + errorText(rc);
    return -1;
  }
  return pid;
}

}  // namespace kelp::bridge
