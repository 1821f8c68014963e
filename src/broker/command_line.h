#pragma once

#include "broker/broker_options.h"
#include "formats/format_facts.h"

#include <string>

namespace kelp::bridge {

// What the command line asks for. Parsing does no I/O, so main alone prints.
struct CommandLine {
  // ScanModule: a scan child of the format whose scanChildMode was given.
  enum class Action { RunBroker, RunHost, ScanModule, ScanAu, Version, UsageError };
  Action action = Action::RunBroker;
  BrokerOptions options;
  const FormatFacts* scanFormat = nullptr;  // for ScanModule
  std::string scanPath;                     // for ScanModule
  std::string message;                      // for UsageError: the text for standard error
};

// tokenEnv is KELP_BRIDGE_TOKEN's value, or null when it is unset.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* tokenEnv);

// atoi's reading of a number (leading space, one sign, leading digits), but
// saturating at the int32 range instead of overflowing.
std::int32_t parsePortLikeAtoi(const std::string& text);

std::string usageText();
std::string versionLine();

}  // namespace kelp::bridge
