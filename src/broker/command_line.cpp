/*
 * Turns the program's arguments into a CommandLine, an action with its BrokerOptions, and builds
 * the usage and version texts. Nothing is printed or started here: a wrong argument becomes the
 * UsageError action with the text to show in message. The rows of allFormatFacts decide which
 * format options exist, so the parser and the usage text follow the same table, and a format that
 * is not built has no options in either. Arguments are read left to right, and one that selects
 * another mode ends the parse at once.
 */
#include "broker/command_line.h"

#include "formats/format_facts.h"
#include "formats/protocol.h"

#include <climits>
#include <cstdio>
#include <cstring>

#ifndef KELP_SITE_HOST
#define KELP_SITE_HOST "kelp-plugin-bridge.example"
#endif

namespace kelp::bridge {

// The bare host and its www form are two different origins to a browser, so both are listed.
std::vector<std::string> defaultOrigins() {
  return {std::string("https://") + KELP_SITE_HOST, std::string("https://www.") + KELP_SITE_HOST};
}

namespace {

// Whether this build hosts a format whose saved states may name files: only
// then does --state-folder mean something.
bool hostsStateFiles() {
  for (const FormatFacts* row : allFormatFacts())
    if (row->built && row->capabilities.stateFiles) return true;
  return false;
}

// The built format whose option (a member of its row) is arg, or null.
const FormatFacts* builtFormatWith(std::string_view FormatFacts::*option, const std::string& arg) {
  // A row without this option holds an empty string there; skipping it keeps an empty argument
  // from matching that row.
  for (const FormatFacts* row : allFormatFacts())
    if (row->built && !(row->*option).empty() && row->*option == arg) return row;
  return nullptr;
}

}  // namespace

std::string usageText() {
  std::string pathOptions;
  std::string optionalFormats;
  for (const FormatFacts* row : allFormatFacts()) {
    if (!row->built) continue;
    const std::string option = "[" + std::string(row->pathOption) + " DIR]...";
    // A format a build can leave out has a line of its own, so that the
    // usage of a build without it is unchanged.
    if (!row->optional) {
      pathOptions += " " + option;
    } else if (row->capabilities.stateFiles) {
      optionalFormats += "  The first form also takes " + option + " (" + std::string(row->pathNoun) +
                         ") and\n  [--state-folder DIR]... (folders whose files saved " + std::string(row->title) +
                         " settings may name).\n";
    } else {
      optionalFormats += "  The first form also takes " + option + " (" + std::string(row->pathNoun) + ").\n";
    }
  }
  // snprintf cuts the text at the buffer's size, so a long version string shortens the line and
  // cannot overrun it.
  char head[128];
  std::snprintf(head, sizeof head, "KELP Plugin Bridge %s (protocol %d)\n", kBridgeVersion, kBridgeProtocol);
  return head + ("  kelp-plugin-bridge [--port N] [--origin URL]..." + pathOptions + " [--scan-paths-only] [--dev]\n") +
         "  kelp-plugin-bridge --version\n" + optionalFormats;
}

std::string versionLine() {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"version\":\"%s\",\"protocol\":%d}\n", kBridgeVersion, kBridgeProtocol);
  return buf;
}

// Skips leading white space, takes one sign, then reads digits up to the first other character:
// "80x" gives 80, and "abc" or an empty text gives 0. Values out of range end at the nearest
// 32-bit limit.
std::int32_t parsePortLikeAtoi(const std::string& text) {
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication far inside 64 bits. The cap is one
    // past INT32_MAX because its negation is exactly INT32_MIN: "99999999999" ends as 2147483647,
    // "-99999999999" as -2147483648.
    if (value > INT32_MAX) {  // any further digit only moves it further out of range
      value = static_cast<std::int64_t>(INT32_MAX) + 1;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// argv[0] is skipped. Options before a mode argument stay in the result; those after it are not
// parsed here, except the state folders of --host.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* tokenEnv) {
  CommandLine result;
  BrokerOptions& o = result.options;
  o.origins = defaultOrigins();
  if (tokenEnv != nullptr) o.token = tokenEnv;

  auto needsValue = [&](const char* option) {
    result.action = CommandLine::Action::UsageError;
    result.message = std::string(option) + " needs a value\n";
    return result;
  };

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--host") {
      // The loop stops one short of argc, so a last --state-folder without a value is passed over,
      // not reported as a usage error.
      result.action = CommandLine::Action::RunHost;
      // The broker hands its host children its state folders, the only
      // options a host takes; anything else after --host is ignored.
      for (int j = i + 1; j + 1 < argc; ++j)
        if (std::strcmp(argv[j], "--state-folder") == 0) o.stateFolders.emplace_back(argv[++j]);
      return result;
    } else if (const FormatFacts* scanned = builtFormatWith(&FormatFacts::scanChildMode, arg)) {
      if (!hasValue) return needsValue(argv[i]);
      result.action = CommandLine::Action::ScanModule;
      result.scanFormat = scanned;
      result.scanPath = argv[i + 1];
      return result;
    } else if (arg == "--scan-au") {
      result.action = CommandLine::Action::ScanAu;
      return result;
    } else if (arg == "--version") {
      result.action = CommandLine::Action::Version;
      return result;
    } else if (arg == "--port") {
      if (!hasValue) return needsValue(argv[i]);
      // Advancing i consumes the value, so the loop does not read it again as an option.
      o.port = parsePortLikeAtoi(argv[++i]);
    } else if (arg == "--origin") {
      if (!hasValue) return needsValue(argv[i]);
      o.origins.emplace_back(argv[++i]);
    } else if (const FormatFacts* named = builtFormatWith(&FormatFacts::pathOption, arg)) {
      if (!hasValue) return needsValue(argv[i]);
      o.formatPaths[std::string(named->name)].emplace_back(argv[++i]);
    } else if (arg == "--state-folder" && hostsStateFiles()) {
      // In a build without such a format the condition fails and the argument ends as an unknown
      // option, with the usage text.
      if (!hasValue) return needsValue(argv[i]);
      o.stateFolders.emplace_back(argv[++i]);
    } else if (arg == "--scan-paths-only") {
      o.scanSystemPlugins = false;
    } else if (arg == "--dev") {
      o.origins.emplace_back("http://localhost:5173");
      o.origins.emplace_back("http://127.0.0.1:5173");
    } else {
      result.action = CommandLine::Action::UsageError;
      result.message = usageText();
      return result;
    }
  }
  // The cast turns a negative port into a huge number, -1 into 4294967295, so one comparison
  // refuses both ends and leaves 0 to 65535. Modes that returned inside the loop never reach this
  // check.
  if (static_cast<std::uint32_t>(o.port) >= 65536u) {
    result.action = CommandLine::Action::UsageError;
    result.message = usageText();
  }
  return result;
}

}  // namespace kelp::bridge
