#include "broker/command_line.h"
#include "broker/run_broker.h"
#include "host/host_main.h"
#include "host/scan_main.h"
#include "net/process_setup.h"
#include "platform/child_process.h"
#include "plugins/plugin_formats.h"  // setStateFolders

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace kelp::bridge;

int main(int argc, char** argv) {
  mapLargeBuffersApart();
  keepCryptoStateUntilExit();
  // A write to a closed socket or pipe must fail with EPIPE, not end us.
  std::signal(SIGPIPE, SIG_IGN);

  const CommandLine cl = parseCommandLine(argc, argv, std::getenv("KELP_BRIDGE_TOKEN"));
  // A child mode ends with the broker that started it, before any plug-in
  // code can hang it.
  const bool childMode = cl.action == CommandLine::Action::RunHost || cl.action == CommandLine::Action::ScanModule ||
                         cl.action == CommandLine::Action::ScanAu;
  if (childMode) platform::endWithBroker();
  switch (cl.action) {
    case CommandLine::Action::RunHost:
      setStateFolders(cl.options.stateFolders);
      return runHost();
    case CommandLine::Action::ScanModule:
      return runScanChild(cl.scanFormat->name, cl.scanPath);
    case CommandLine::Action::ScanAu:
      return runScanAu();
    case CommandLine::Action::Version:
      std::fputs(versionLine().c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case CommandLine::Action::UsageError:
      std::fputs(cl.message.c_str(), stderr);
      return 64;
    case CommandLine::Action::RunBroker:
      break;
  }
  return runBroker(cl.options);
}
