#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kelp::bridge {

// The bridge as the launcher runs it: its standard input a pipe whose write
// end only we hold, its standard output a pipe we read the announcement
// from, its standard error ours. It runs in a process group of its own with
// default signal handling, so a Ctrl-C meant for the launcher (sent to the
// terminal's whole foreground group) cannot kill it out of order: the
// launcher stops it by closing its input.
struct BridgeProcess {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output
};

// Starts argv (argv[0] a path); pid -1 with error set on failure.
BridgeProcess startBridge(const std::vector<std::string>& argv, std::string& error);

// Starts program (looked up in PATH) with the one argument, detached from
// our standard input and in a process group of its own; -1 with error set
// on failure. Nothing passes through a shell.
pid_t startOpener(const std::string& program, const std::string& argument, std::string& error);

}  // namespace kelp::bridge
