#pragma once

// Test helper: whether this system lets an unprivileged process make the
// namespaces the bridge confines its plug-ins in, and a wrapper that starts a
// program where it may make none, standing for a system that allows none.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelp::bridge::testing {

// Tried in a forked child, as the bridge does: a process with threads may
// not make a user namespace at all.
inline bool namespacesAllowed() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Program and arguments that run the program given after them (with its own
// arguments, same process id) in a user namespace where no further namespace
// of a kind may be made: the limit /proc/sys/user/<limit> ("max_user_namespaces",
// "max_net_namespaces") is 0 there. Empty where the system allows no
// namespaces anyway, so the program runs as it is.
inline std::vector<std::string> withoutNamespaces(const std::string& limit = "max_user_namespaces") {
  if (!namespacesAllowed()) return {};
  return {"/usr/bin/unshare",
          "--user",
          "--map-root-user",
          "/bin/sh",
          "-c",
          "echo 0 > /proc/sys/user/" + limit + " && exec \"$@\"",
          "sh"};
}

}  // namespace kelp::bridge::testing
