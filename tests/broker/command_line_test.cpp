/*
 * Checks how command-line arguments become an action, options and a message, mostly by calling the
 * parser directly, and then runs the built program to check its output and exit status. Most tests
 * go through one helper that supplies the program name and passes the token as an argument. The
 * tables give the expected result for each set of arguments, and the lists are compared in order,
 * so both order and repeats count. Expectations for LV2 options branch on the build setting, so
 * the same tests pass with or without that format.
 */
#include "broker/command_line.h"
#include "formats/protocol.h"
#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using Action = CommandLine::Action;
using FormatPaths = decltype(BrokerOptions::formatPaths);

// Puts the program name in front, as main would receive it. The pointers refer to args, which is
// gone once the call is over, so the result has to hold its own strings for the checks that
// follow.
CommandLine parse(std::vector<std::string> args, const char* token = nullptr) {
  std::vector<const char*> argv{"kelp-plugin-bridge"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(), token);
}

// The built-in origins, in the order the parser lists them. Origins from options are added behind
// these and never replace them.
const std::vector<std::string> kDefaults = {"https://kelp-plugin-bridge.example",
                                            "https://www.kelp-plugin-bridge.example"};

TEST(CommandLine, NoArgumentsRunsBrokerWithDefaults) {
  const CommandLine cl = parse({});
  EXPECT_EQ(cl.action, Action::RunBroker);
  EXPECT_EQ(cl.options.port, 0);
  EXPECT_EQ(cl.options.origins, kDefaults);
  EXPECT_TRUE(cl.options.token.empty());
  EXPECT_TRUE(cl.options.executable.empty());
  EXPECT_TRUE(cl.options.formatPaths.empty());
  EXPECT_TRUE(cl.options.scanSystemPlugins);
  EXPECT_TRUE(cl.options.announce);
}

TEST(CommandLine, ModesAndUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    Action action;
    std::string message;  // for usage errors
  };
  // The rows also fix which argument wins. --host counts when it comes first and then tolerates an
  // unknown option, but after an unknown option it is too late. --version wins even after port
  // 70000, so the port's range can be judged only once the arguments have been read. A missing
  // value has its own one-line message; other errors give the whole usage text.
  const std::string usage = usageText();
  const std::vector<Row> rows = {
      {{"--host"}, Action::RunHost, ""},
      {{"--host", "--bogus"}, Action::RunHost, ""},
      {{"--bogus", "--host"}, Action::UsageError, usage},
      {{"--scan-au"}, Action::ScanAu, ""},
      {{"--version"}, Action::Version, ""},
      {{"--port", "70000", "--version"}, Action::Version, ""},
      {{"--port", "70000"}, Action::UsageError, usage},
      {{"--port", "-1"}, Action::UsageError, usage},
      {{"--port", "65535"}, Action::RunBroker, ""},
      {{"--port", "99999999999999999999999999"}, Action::UsageError, usage},
      {{"--port", "-99999999999999999999999999"}, Action::UsageError, usage},
      {{"--bogus", "--port", "70000"}, Action::UsageError, usage},
      {{"--origin"}, Action::UsageError, "--origin needs a value\n"},
      {{"--port"}, Action::UsageError, "--port needs a value\n"},
      {{"--vst3-path"}, Action::UsageError, "--vst3-path needs a value\n"},
      {{"--scan-vst3"}, Action::UsageError, "--scan-vst3 needs a value\n"},
      {{"--scan-lv2"}, Action::UsageError, build::kLv2 ? "--scan-lv2 needs a value\n" : usage},
      {{"--port=80"}, Action::UsageError, usage},
      {{"-h"}, Action::UsageError, usage},
  };
  for (const Row& row : rows) {
    const CommandLine cl = parse(row.args);
    std::string joined;
    // Joins the arguments so that a failure names its row.
    for (const auto& a : row.args) joined += a + " ";
    EXPECT_EQ(cl.action, row.action) << joined;
    EXPECT_EQ(cl.message, row.message) << joined;
  }
}

TEST(CommandLine, ValuesAreTakenAsTheyStand) {
  // An option that needs a value takes the next argument whatever it looks like. Here --origin
  // swallows --dev, so the two development origins are not added, and the second --vst3-path
  // swallows --host, so the broker still runs.
  const CommandLine cl =
      parse({"--origin", "--dev", "--vst3-path", "/a", "--vst3-path", "--host", "--scan-paths-only"});
  EXPECT_EQ(cl.action, Action::RunBroker);
  std::vector<std::string> origins = kDefaults;
  origins.push_back("--dev");
  EXPECT_EQ(cl.options.origins, origins);
  // Paths are grouped under the format's name and keep the order in which they were given.
  EXPECT_EQ(cl.options.formatPaths, (FormatPaths{{"vst3", {"/a", "--host"}}}));
  EXPECT_FALSE(cl.options.scanSystemPlugins);

  const CommandLine scan = parse({"--scan-vst3", "--weird path"});
  EXPECT_EQ(scan.action, Action::ScanModule);
  // scanFormat is a pointer and is null for other actions, so the test must stop here before
  // reading through it.
  ASSERT_NE(scan.scanFormat, nullptr);
  EXPECT_EQ(scan.scanFormat->name, "vst3");
  EXPECT_EQ(scan.scanPath, "--weird path");
}

// --lv2-path is --vst3-path's counterpart, known only to a build that hosts
// LV2; elsewhere it is an option like any unknown one.
TEST(CommandLine, Lv2PathsAreKeptInOrderWhereLv2IsHosted) {
  // The two LV2 paths have a VST3 path between them, which shows that grouping by format keeps the
  // order within each group. The second takes --dev as its value.
  const CommandLine cl = parse({"--lv2-path", "/a", "--vst3-path", "/v", "--lv2-path", "--dev", "--scan-paths-only"});
  const CommandLine missing = parse({"--lv2-path"});
  // Without LV2 the option is unknown, so even the call with no value gets the usage text and not
  // the message about a missing value.
  if (!build::kLv2) {
    EXPECT_EQ(cl.action, Action::UsageError);
    EXPECT_EQ(cl.message, usageText());
    EXPECT_EQ(missing.message, usageText());
    return;
  }
  EXPECT_EQ(cl.action, Action::RunBroker);
  EXPECT_EQ(cl.options.formatPaths, (FormatPaths{{"lv2", {"/a", "--dev"}}, {"vst3", {"/v"}}}));
  // Still the defaults, because --dev was used up as a path.
  EXPECT_EQ(cl.options.origins, kDefaults);
  EXPECT_FALSE(cl.options.scanSystemPlugins);
  EXPECT_EQ(missing.action, Action::UsageError);
  EXPECT_EQ(missing.message, "--lv2-path needs a value\n");
}

// --state-folder names the folders whose files a restored LV2 state may name;
// the broker hands them to its host children, which take nothing else.
TEST(CommandLine, StateFoldersAreKeptInOrderAndReachTheHost) {
  const CommandLine cl = parse({"--state-folder", "/a", "--dev", "--state-folder", "--host"});
  const CommandLine missing = parse({"--state-folder"});
  // The host reads its arguments leniently: --bogus is passed over and the last --state-folder,
  // which has no value, is ignored. Two folders remain, one of them with a space in its name.
  const CommandLine host =
      parse({"--host", "--state-folder", "/a", "--bogus", "--state-folder", "/b c", "--state-folder"});
  // Checked before the branch on LV2, because the host accepts these folders in either kind of
  // build.
  EXPECT_EQ(host.action, Action::RunHost);
  EXPECT_EQ(host.options.stateFolders, (std::vector<std::string>{"/a", "/b c"}));
  EXPECT_TRUE(parse({}).options.stateFolders.empty());
  if (!build::kLv2) {
    EXPECT_EQ(cl.action, Action::UsageError);
    EXPECT_EQ(missing.message, usageText());
    return;
  }
  EXPECT_EQ(cl.action, Action::RunBroker);
  EXPECT_EQ(cl.options.stateFolders, (std::vector<std::string>{"/a", "--host"}));
  EXPECT_EQ(missing.action, Action::UsageError);
  EXPECT_EQ(missing.message, "--state-folder needs a value\n");
}

// Every option, one row each, as the bridge has always read it; an option of
// LV2 reads as an unknown one in a build without it.
TEST(CommandLine, EveryOptionReadsAsItAlwaysHas) {
  struct Row {
    std::vector<std::string> args;
    // Marks rows that must turn into a usage error in a build without LV2.
    bool needsLv2;
    Action action;
    const char* scanFormat;  // for ScanModule
    std::string scanPath;
    FormatPaths paths;
    // Only the origins beyond the defaults; the loop puts the defaults in front before it
    // compares.
    std::vector<std::string> moreOrigins;
    std::vector<std::string> stateFolders;
    // This and the next field have default values, so only the rows that change them need to spell
    // them out.
    std::int32_t port = 0;
    bool scanSystem = true;
  };
  const std::vector<std::string> dev{"http://localhost:5173", "http://127.0.0.1:5173"};
  // The --scan-vst3 row ends in --dev yet expects no extra origins: once a scan has its path, what
  // follows has no effect.
  const std::vector<Row> rows = {
      {{}, false, Action::RunBroker, nullptr, "", {}, {}, {}},
      {{"--port", "8123"}, false, Action::RunBroker, nullptr, "", {}, {}, {}, 8123},
      {{"--origin", "https://a.test"}, false, Action::RunBroker, nullptr, "", {}, {"https://a.test"}, {}},
      {{"--dev"}, false, Action::RunBroker, nullptr, "", {}, dev, {}},
      {{"--scan-paths-only"}, false, Action::RunBroker, nullptr, "", {}, {}, {}, 0, false},
      {{"--vst3-path", "/v"}, false, Action::RunBroker, nullptr, "", {{"vst3", {"/v"}}}, {}, {}},
      {{"--lv2-path", "/l"}, true, Action::RunBroker, nullptr, "", {{"lv2", {"/l"}}}, {}, {}},
      {{"--state-folder", "/s"}, true, Action::RunBroker, nullptr, "", {}, {}, {"/s"}},
      {{"--scan-vst3", "/m.vst3", "--dev"}, false, Action::ScanModule, "vst3", "/m.vst3", {}, {}, {}},
      {{"--scan-lv2", "/b.lv2"}, true, Action::ScanModule, "lv2", "/b.lv2", {}, {}, {}},
      {{"--scan-au"}, false, Action::ScanAu, nullptr, "", {}, {}, {}},
      {{"--host", "--state-folder", "/s"}, false, Action::RunHost, nullptr, "", {}, {}, {"/s"}},
      {{"--version"}, false, Action::Version, nullptr, "", {}, {}, {}},
  };
  for (const Row& row : rows) {
    const CommandLine cl = parse(row.args);
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    // The same row serves both builds: without LV2 only the action and the text are checked, since
    // the other columns describe a successful parse.
    if (row.needsLv2 && !build::kLv2) {
      EXPECT_EQ(cl.action, Action::UsageError) << joined;
      EXPECT_EQ(cl.message, usageText()) << joined;
      continue;
    }
    EXPECT_EQ(cl.action, row.action) << joined;
    // A null format counts as an empty name on both sides, so rows without a scan compare equal
    // without touching the pointer.
    EXPECT_EQ(cl.scanFormat ? std::string(cl.scanFormat->name) : "", row.scanFormat ? row.scanFormat : "") << joined;
    EXPECT_EQ(cl.scanPath, row.scanPath) << joined;
    EXPECT_EQ(cl.options.formatPaths, row.paths) << joined;
    std::vector<std::string> origins = kDefaults;
    origins.insert(origins.end(), row.moreOrigins.begin(), row.moreOrigins.end());
    EXPECT_EQ(cl.options.origins, origins) << joined;
    EXPECT_EQ(cl.options.stateFolders, row.stateFolders) << joined;
    EXPECT_EQ(cl.options.port, row.port) << joined;
    EXPECT_EQ(cl.options.scanSystemPlugins, row.scanSystem) << joined;
    // No row that gets this far is an error, so a message here would be wrong.
    EXPECT_TRUE(cl.message.empty()) << joined;
  }
}

// Repeats are kept, not merged: two uses give the 2 defaults followed by 4 entries, the same pair
// twice.
TEST(CommandLine, DevTwiceAppendsTwice) {
  const CommandLine cl = parse({"--dev", "--dev"});
  std::vector<std::string> origins = kDefaults;
  for (int i = 0; i < 2; ++i) {
    origins.push_back("http://localhost:5173");
    origins.push_back("http://127.0.0.1:5173");
  }
  EXPECT_EQ(cl.options.origins, origins);
}

// The token is passed in as an argument, so the test need not change the process's environment.
TEST(CommandLine, TokenFromEnvironment) {
  EXPECT_EQ(parse({}, "abc").options.token, "abc");
  EXPECT_EQ(parse({}, "").options.token, "");
}

TEST(CommandLine, PortReadsLikeAtoi) {
  // Reads optional white space, at most one sign, then digits up to the first other character. So
  // 12abc gives 12, while "- 5" gives 0, because the space after the sign ends the number before
  // any digit. Values too large or too small stop at the 32-bit limits instead of wrapping, and so
  // a huge --port stays out of range and is refused.
  const std::vector<std::pair<std::string, std::int32_t>> rows = {
      {"8080", 8080},
      {"  \t42", 42},
      {"+7", 7},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"0009", 9},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"999999999999999999999999", INT32_MAX},
      {"-999999999999999999999999", INT32_MIN},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(parsePortLikeAtoi(text), value) << text;
  // Text without digits reads as 0, which is also the default port, so it is accepted and not
  // reported as an error.
  EXPECT_EQ(parse({"--port", "abc"}).options.port, 0);
  EXPECT_EQ(parse({"--port", "abc"}).action, Action::RunBroker);
}

// The executable itself: exact bytes on the right stream and the exit status.
struct ProcessRun {
  // The exit status, or -1 if the program did not end by exiting, for example when a signal killed
  // it.
  int status;
  std::string out;
};

// Runs the program through the shell and captures one of its two output streams. The order of the
// redirections matters: 2>&1 first sends errors into the pipe, and only then is standard output
// discarded. The other way round, both would be lost.
ProcessRun runBridge(const std::string& args, bool stderrOnly) {
  const std::string cmd =
      std::string(KELP_BRIDGE_EXE) + " " + args + (stderrOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  // Output is appended by the count read, so longer text arrives whole in several rounds and
  // nothing depends on a closing zero byte.
  std::array<char, 256> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the child and returns a wait status, which has to be unpacked before it can
  // be compared with an exit code.
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(CommandLineProcess, VersionAndUsageBytes) {
  const ProcessRun version = runBridge("--version", false);
  EXPECT_EQ(version.status, 0);
  // Compared byte for byte, with the closing newline, so a change of spacing or key order in this
  // JSON line fails.
  EXPECT_EQ(version.out, "{\"version\":\"" + std::string(kBridgeVersion) + "\",\"protocol\":1}\n");

  const ProcessRun usage = runBridge("--nope", true);
  // Every usage error in this test ends with status 64, whether it prints the full text or the
  // one-line message.
  EXPECT_EQ(usage.status, 64);
  // The usage of a build without LV2, and one line more in a build with it.
  EXPECT_EQ(usage.out,
            "KELP Plugin Bridge " + std::string(kBridgeVersion) +
                " (protocol 1)\n"
                "  kelp-plugin-bridge [--port N] [--origin URL]... [--vst3-path DIR]... [--scan-paths-only] [--dev]\n"
                "  kelp-plugin-bridge --version\n" +
                (build::kLv2 ? "  The first form also takes [--lv2-path DIR]... (LV2 bundles) and\n"
                               "  [--state-folder DIR]... (folders whose files saved LV2 settings may name).\n"
                             : ""));

  const ProcessRun missing = runBridge("--origin", true);
  EXPECT_EQ(missing.status, 64);
  EXPECT_EQ(missing.out, "--origin needs a value\n");

  // A usage error starts nothing: no announcement on standard output.
  const ProcessRun quiet = runBridge("--port 70000 </dev/null", false);
  // The input redirection sits inside args and is carried out by the shell, so the program would
  // find its input at an end at once if it did try to read.
  EXPECT_EQ(quiet.status, 64);
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
}  // namespace kelp::bridge
