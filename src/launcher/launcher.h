#pragma once

#include <string>
#include <vector>

namespace kelp::bridge {

// What the launcher's command line asks for. Parsing does no I/O.
struct LaunchRequest {
  enum class Action { Open, OpenFromLink, UsageError };
  Action action = Action::Open;
  // The options handed on to the bridge as they were given (--origin,
  // --dev, each format's path option, --state-folder), and the origins the
  // bridge admits with them.
  std::vector<std::string> bridgeArgs;
  std::vector<std::string> origins;
  std::string target;   // the page URL, or the kelp-plugin-bridge: link
  std::string message;  // for UsageError: the text for standard error
};

LaunchRequest parseLaunchCommandLine(int argc, const char* const* argv);

std::string launchUsageText();

// Everything the launcher takes from its surroundings, so tests can choose.
struct LaunchEnvironment {
  std::string bridgeExecutable;      // the bridge's path
  const char* runtimeDir = nullptr;  // XDG_RUNTIME_DIR, or null
  const char* browser = nullptr;     // BROWSER, or null: xdg-open
};

// Opens the page with a running bridge's port and a fresh hand-off code made
// with its token (never the token itself), starting the bridge first unless
// a running one admits the page; then, when it started one, runs until
// SIGINT, SIGTERM or SIGHUP, or the end of standard input when that is a
// pipe or socket, and stops the bridge in order. The exit status.
// Call with SIGINT, SIGTERM, SIGHUP and SIGCHLD blocked on every thread.
int runLauncher(const LaunchRequest& request, const LaunchEnvironment& environment);

}  // namespace kelp::bridge
