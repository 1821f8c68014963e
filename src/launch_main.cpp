#include "launcher/launcher.h"
#include "platform/executable_path.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace kelp::bridge;

int main(int argc, char** argv) {
  // A browser or bridge that went away must give EPIPE, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  const LaunchRequest request = parseLaunchCommandLine(argc, argv);
  if (request.action == LaunchRequest::Action::UsageError) {
    std::fputs(request.message.c_str(), stderr);
    return 64;  // a usage error, as the bridge's
  }
  LaunchEnvironment environment;
  // The bridge is the program installed beside us, never one found in PATH.
  const std::string self = platform::executablePath();
  if (self.empty()) {
    std::fputs("[launch] cannot tell where this program is, so not where the bridge is\n", stderr);
    return 70;
  }
  environment.bridgeExecutable = self.substr(0, self.rfind('/') + 1) + "kelp-plugin-bridge";
  environment.runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  environment.browser = std::getenv("BROWSER");
  return runLauncher(request, environment);
}
