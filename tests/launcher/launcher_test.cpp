/*
 * Checks the launcher from the outside: first its command-line parsing, called in process, then
 * the built program run as a child with a scratch runtime folder and a shell script for a browser.
 * In the run tests a URL travels from the launcher through the script into a named pipe, where
 * nextUrl takes it out and handOff splits it into port, code and origin. The code is then tried on
 * the bridge with answersHello, which spends it, or judged locally with madeWith, which does not.
 * The runtime record on disk supplies the token and process id to compare with. To end a run, a
 * test closes the launcher's input or sends a signal, waits for its exit status, and then reads
 * its log and looks for leftovers.
 */
#include "launcher/launcher.h"

#include "broker/bridge_client.h"
#include "broker/broker_options.h"
#include "broker/broker_process.h"
#include "kelp_build_config.h"
#include "launcher/runtime_file.h"
#include "net/hand_off_code.h"
#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace kelp::bridge::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LaunchCommandLine, OptionsGoToTheBridgeAndItsOriginsAreTheBridgesOwn) {
  const char* argv[] = {
      "kelp-plugin-bridge-launch", "--origin", "https://a.example", "--dev", "--vst3-path", "/plugins",
      "http://localhost:5173/"};
  // The 7 counts the program name, and the array has no null at its end, so the count is the
  // parser's one bound. An entry added to argv needs the count raised with it.
  const LaunchRequest r = parseLaunchCommandLine(7, argv);
  ASSERT_EQ(r.action, LaunchRequest::Action::Open) << r.message;
  EXPECT_EQ(r.target, "http://localhost:5173/");
  // The page URL is the launcher's own argument and must not turn up among those passed on; the
  // rest keep their order and spelling.
  EXPECT_EQ(r.bridgeArgs,
            (std::vector<std::string>{"--origin", "https://a.example", "--dev", "--vst3-path", "/plugins"}));
  std::vector<std::string> expected = defaultOrigins();
  // The comparison is of whole vectors, so order counts: the defaults, then what --origin named,
  // then the two that --dev adds.
  expected.insert(expected.end(), {"https://a.example", "http://localhost:5173", "http://127.0.0.1:5173"});
  EXPECT_EQ(r.origins, expected);

  const char* link[] = {"kelp-plugin-bridge-launch", "--from-url", "kelp-plugin-bridge://open?url=x"};
  // The link is kept as it came; parsing neither decodes it nor takes the page out of it. With no
  // --origin or --dev the origins are the defaults alone.
  const LaunchRequest l = parseLaunchCommandLine(3, link);
  EXPECT_EQ(l.action, LaunchRequest::Action::OpenFromLink);
  EXPECT_EQ(l.target, "kelp-plugin-bridge://open?url=x");
  EXPECT_EQ(l.origins, defaultOrigins());
}

TEST(LaunchCommandLine, LibraryPathsGoToTheBridgeWhereItHostsLv2) {
  const char* argv[] = {"kelp-plugin-bridge-launch", "--lv2-path", "/lv2", "--state-folder", "/s",
                        "http://localhost:5173/"};
  const LaunchRequest r = parseLaunchCommandLine(6, argv);
  // The same command line is right or wrong depending on the build, so both outcomes are spelled
  // out and each build checks its own.
  if (build::kLv2) {
    ASSERT_EQ(r.action, LaunchRequest::Action::Open) << r.message;
    EXPECT_EQ(r.bridgeArgs, (std::vector<std::string>{"--lv2-path", "/lv2", "--state-folder", "/s"}));
  } else {
    EXPECT_EQ(r.action, LaunchRequest::Action::UsageError);
  }
}

// The launcher's usage and its missing-value errors, byte for byte. It
// names every format of the tree, built here or not: the bridge it starts
// decides what it takes.
TEST(LaunchCommandLine, UsageTextAndMissingValuesAreAsTheyWere) {
  const std::string usage =
      "usage:\n"
      "  kelp-plugin-bridge-launch [--origin URL]... [--dev] [--vst3-path DIR]... PAGE-URL\n"
      "  kelp-plugin-bridge-launch [--origin URL]... [--dev] [--vst3-path DIR]... --from-url "
      "kelp-plugin-bridge://open?url=PAGE-URL\n"
      "  Both also take [--lv2-path DIR]... and [--state-folder DIR]... where the bridge hosts LV2.\n";
  EXPECT_EQ(launchUsageText(), usage);
  for (const char* option : {"--origin", "--vst3-path", "--lv2-path", "--state-folder", "--from-url"}) {
    // The option comes last, after a valid page, so the missing value is the one thing wrong. For
    // --origin the message is "--origin needs a value", a newline and the whole usage text. The
    // LV2 options give this message in a build without LV2 too.
    const char* argv[] = {"kelp-plugin-bridge-launch", "http://localhost:5173/", option};
    const LaunchRequest r = parseLaunchCommandLine(3, argv);
    EXPECT_EQ(r.action, LaunchRequest::Action::UsageError) << option;
    EXPECT_EQ(r.message, std::string(option) + " needs a value\n" + usage) << option;
  }
}

TEST(LaunchCommandLine, UsageErrors) {
  // The first word stands for the program name. The cases cover no page at all, options without
  // their value, two pages, a link together with a page, and options that the launcher does not
  // take.
  const std::vector<std::vector<const char*>> cases = {
      {"l"},
      {"l", "--dev"},
      {"l", "--origin"},
      {"l", "--lv2-path"},
      {"l", "--state-folder"},
      {"l", "--from-url"},
      {"l", "a", "b"},
      {"l", "--from-url", "x", "a"},
      {"l", "--port", "5", "a"},  // the launcher's bridge always takes a port of the system's choice
      {"l", "--scan-paths-only", "a"},
      {"l", "--host"},
  };
  for (const auto& c : cases) {
    const LaunchRequest r = parseLaunchCommandLine(static_cast<int>(c.size()), c.data());
    EXPECT_EQ(r.action, LaunchRequest::Action::UsageError) << c.size() << " " << c.back();
    // The wording before the usage text is left open here, so a new message does not break these
    // cases.
    EXPECT_NE(r.message.find("usage:"), std::string::npos) << r.message;
  }
}

// A scratch machine for one launcher test: a runtime folder, a bridge cache
// folder, and a browser that records each URL it is given (one line each)
// into a pipe the test reads.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    runtime_ = dir_ / "runtime";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    // A named pipe lets the browser script, which is no child of the test, hand its argument over,
    // and lets the test wait for it with a time limit.
    urls_ = dir_ / "urls";
    ASSERT_EQ(::mkfifo(urls_.c_str(), 0600), 0);
    // Open both ways: the pipe then never reports its end between browsers.
    urlsFd_ = ::open(urls_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(urlsFd_, 0);
    browser_ = dir_ / "browser.sh";
    // The quotes around $1 keep the shell from splitting or expanding the URL. The unnamed stream
    // is closed at the end of the statement, so the whole script is on disk before anything runs
    // it.
    std::ofstream(browser_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << urls_ << "'\n";
    fs::permissions(browser_, fs::perms::owner_all);
  }
  // Runs even when an assertion in SetUp failed, so the descriptor may still be -1.
  void TearDown() override {
    if (urlsFd_ >= 0) ::close(urlsFd_);
  }

  // The environment of one launch, which a test may alter before use. Input is a pipe because its
  // closing is what tells the launcher to stop. The token is given as nullopt, so that one set on
  // the test machine does not decide a result; withRuntimeDir = false does the same to the runtime
  // folder.
  SpawnOptions options(bool withRuntimeDir = true) const {
    SpawnOptions o{Stream::Pipe, Stream::Pipe, Stream::Pipe, false, {}};
    o.env = {{"BROWSER", browser_},
             {"KELP_BRIDGE_CACHE_DIR", dir_ / "cache"},
             {"KELP_BRIDGE_TOKEN", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"XDG_RUNTIME_DIR", withRuntimeDir ? std::optional<std::string>(runtime_) : std::nullopt}};
    return o;
  }

  static std::vector<std::string> launch(std::vector<std::string> args, const std::string& exe = KELP_LAUNCHER_EXE) {
    args.insert(args.begin(), exe);
    return args;
  }

  // The next URL the browser was given, or empty when none came in time.
  std::string nextUrl(std::chrono::milliseconds limit = 20s) {
    readUntil(
        urlsFd_, urlText_, [](const std::string& b) { return b.find('\n') != std::string::npos; }, limit);
    const auto nl = urlText_.find('\n');
    if (nl == std::string::npos) return {};
    std::string url = urlText_.substr(0, nl);
    // Only the line handed out is removed. Text after it stays in urlText_ for the next call,
    // since one read may bring more than one line.
    urlText_.erase(0, nl + 1);
    return url;
  }

  std::string recordPath() const { return runtime_ + "/kelp-plugin-bridge/" + kRuntimeFileName; }
  // Reads the file anew at each call, so a test can compare the record before and after another
  // launch. The folder is the one the launcher uses below XDG_RUNTIME_DIR.
  std::optional<RuntimeRecord> record() const { return readRuntimeRecord(runtime_ + "/kelp-plugin-bridge"); }

  TempDir dir_;
  std::string runtime_, urls_, browser_, urlText_;
  int urlsFd_ = -1;
};

// PAGE#kelp-bridge-code=PORT:CODE as the browser got it, with the origin of
// PAGE.
struct HandOff {
  int port = -1;
  std::string code;
  std::string origin;
};

// Three parts joined by dashes: a decimal number without a leading zero, 32 lower-case hex digits
// and 64 more. It must have no capture group of its own, because handOff counts its groups around
// it.
const char* const kCodeForm = "[1-9][0-9]*-[0-9a-f]{32}-[0-9a-f]{64}";

// Gives a result only when url is page, then the fragment, then nothing more. A page opened with
// another path or with text added gives nullopt, so a test that asserts the result has checked the
// address as well.
std::optional<HandOff> handOff(const std::string& url, const std::string& page) {
  const std::regex re(std::string("#kelp-bridge-code=([0-9]+):(") + kCodeForm + ")$");
  std::smatch m;
  // A url shorter than page already differs in the comparison. One equal to page has the string's
  // closing null at that index, which is not '#', so it is turned down without reading past the
  // end.
  if (url.compare(0, page.size(), page) != 0 || url.size() < page.size() || url[page.size()] != '#' ||
      !std::regex_search(url, m, re)) {
    return std::nullopt;
  }
  const std::size_t path = page.find('/', page.find("//") + 2);
  return HandOff{std::stoi(m[1]), m[2], page.substr(0, path)};
}

// Whether the bridge opens a session for the code, asked from origin (by
// default the page's own). Spends the code when it does.
bool answersHello(const HandOff& h, const std::string& origin = {}) {
  BridgeClient client;
  std::string error;
  return client.connect(h.port, error, origin.empty() ? h.origin : origin) && client.helloWithCode(h.code);
}

// Opens a session with the token itself and names no origin, unlike answersHello. It serves to
// show that spending a code leaves the token usable.
bool answersTokenHello(int port, const std::string& token) {
  BridgeClient client;
  std::string error;
  return client.connect(port, error) && client.hello(token);
}

// Whether code was made with token for origin and is still within its
// lifetime after later more; judged here, so nothing of the bridge's is spent.
bool madeWith(const std::string& token, const HandOff& h, std::chrono::milliseconds later = {}) {
  // A new book at each call knows the token but no code used before, so a code the bridge has
  // already spent still passes here. The later argument moves the clock instead of waiting: the
  // lifetime plus 1ms is just too late.
  HandOffCodes book(token);
  return book.redeem(h.code, h.origin, handOffClockMs() + later.count());
}

// Nothing of the bridge's is left: it and its process group (hosts and
// scans join it) are gone.
void expectBridgeGone(int pid) {
  // Signal 0 delivers nothing and just asks whether the process exists. An exited child that was
  // not waited for still counts as existing, so this also checks that the launcher reaped it. Call
  // it after the launcher has ended.
  EXPECT_NE(::kill(pid, 0), 0) << "the bridge " << pid << " still runs or was never reaped";
  // A negative id asks about the whole group, which lives on while one member does, even when the
  // bridge itself is gone.
  EXPECT_NE(::kill(-pid, 0), 0) << "a process of the bridge's group is left";
}

// What the browser is given is all any user of the machine sees of the
// launch (the process table shows every argument): a code that opens one
// session, for the page's origin, within its lifetime, and never the token.
TEST_F(Launcher, OpensThePageWithACodeOfItsBridgeAndStopsItWhenInputEnds) {
  TestProcess launcher(launch({"--dev", "http://localhost:5173/demo/"}), options());
  ASSERT_TRUE(launcher.started());
  const std::string url = nextUrl();
  const auto h = handOff(url, "http://localhost:5173/demo/");
  ASSERT_TRUE(h) << url;
  // The record is read as soon as the URL has come, so the launcher must write it before it starts
  // the browser.
  const auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(url.find(rec->token), std::string::npos) << "the token is in the browser's arguments: " << url;
  EXPECT_TRUE(madeWith(rec->token, *h)) << url;
  EXPECT_FALSE(madeWith(rec->token, *h, kHandOffCodeLifetime + 1ms)) << "the code outlives its lifetime";

  HandOff wrong = *h;
  // Swaps the last hex digit for a different one, so the code keeps its form and fails on its
  // content alone.
  wrong.code.back() = wrong.code.back() == '0' ? '1' : '0';
  EXPECT_FALSE(answersHello(wrong));
  // --dev admits this origin too, so the refusal comes from the code being tied to the page's
  // origin. Both failed tries come before the good one and must not spend the code.
  EXPECT_FALSE(answersHello(*h, "http://127.0.0.1:5173")) << "from another admitted origin";
  EXPECT_TRUE(answersHello(*h)) << url;
  EXPECT_FALSE(answersHello(*h)) << "a second use of the code";
  EXPECT_TRUE(answersTokenHello(rec->port, rec->token)) << "the token still opens sessions";

  EXPECT_EQ(rec->port, h->port);
  EXPECT_EQ(rec->origins,
            (std::vector<std::string>{"https://kelp-plugin-bridge.example", "https://www.kelp-plugin-bridge.example",
                                      "http://localhost:5173", "http://127.0.0.1:5173"}));
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  // The mask takes in the special bits as well, so the mode is exactly 0600: the file holds the
  // token and no other user may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::getpgid(rec->pid), rec->pid) << "the bridge runs in a process group of its own";

  launcher.closeStdin();
  EXPECT_EQ(launcher.wait(20s), 0);
  std::string err;
  // The condition is false for any text, so no single message ends the read early and err can be
  // searched for what must not be there.
  readUntil(
      launcher.err(), err, [](const std::string&) { return false; }, 10s);
  EXPECT_NE(err.find("[bridge] standard input closed; stopping\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[launch] the bridge stopped (status 0)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(rec->token), std::string::npos) << "the token reached the log";
  // Searches from the last dash on, so the final part of the code is found even if it was logged
  // without the rest.
  EXPECT_EQ(err.find(h->code.substr(h->code.rfind('-'))), std::string::npos) << "the code reached the log";
  expectBridgeGone(rec->pid);
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(Launcher, AnInterruptStopsTheBridgeInOrderAndLeavesNoChild) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TestProcess launcher(launch({"--dev", "http://127.0.0.1:5173/"}), options());
    ASSERT_TRUE(launcher.started());
    const auto h = handOff(nextUrl(), "http://127.0.0.1:5173/");
    ASSERT_TRUE(h);
    const auto rec = record();
    ASSERT_TRUE(rec);
    // Held open connection: the bridge says goodbye to it as it stops.
    BridgeClient client;
    std::string error;
    // This spends the code, and the session stays open across the signal so that the way it ends
    // can be seen.
    ASSERT_TRUE(client.connect(h->port, error, h->origin) && client.helloWithCode(h->code)) << error;
    ASSERT_EQ(::kill(launcher.pid(), signal), 0);
    EXPECT_EQ(launcher.wait(20s), 0) << "signal " << signal;
    EXPECT_TRUE(client.waitClosed());
    // A bridge that was killed could not send a close code, so this tells an orderly stop from a
    // sudden one.
    EXPECT_EQ(client.closeCode(), kCloseGoingAway) << "the bridge did not stop in order";
    std::string err;
    readUntil(
        launcher.err(), err, [](const std::string&) { return false; }, 10s);
    // The bridge reports the end of its input, not a signal: the launcher turns each of the three
    // signals into the same stop as a closed input.
    EXPECT_NE(err.find("[bridge] standard input closed; stopping\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[launch] the bridge stopped (status 0)\n"), std::string::npos) << err;
    expectBridgeGone(rec->pid);
    EXPECT_FALSE(fs::exists(recordPath())) << "signal " << signal;
  }
}

TEST_F(Launcher, ASecondLaunchReusesTheRunningBridge) {
  TestProcess first(launch({"--dev", "http://localhost:5173/demo/"}), options());
  const auto h = handOff(nextUrl(), "http://localhost:5173/demo/");
  ASSERT_TRUE(h);
  const auto rec = record();
  ASSERT_TRUE(rec);

  // Another admitted origin, through the link a page offers.
  const Finished second = runToEnd(
      launch({"--dev", "--from-url", "kelp-plugin-bridge://open?url=http%3A%2F%2F127.0.0.1%3A5173%2Fother%3Fa%3D1"}),
      options(), 20s);
  // The second launcher ends by itself with 0 while the bridge goes on, because that bridge
  // belongs to the first launcher.
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("the bridge already runs"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("[bridge]"), std::string::npos) << "a second bridge was started: " << second.err;
  const std::string url = nextUrl();
  // The link's %3A, %2F, %3F and %3D are decoded to :, /, ? and = before the page is opened. The
  // origin differs from the first page's, but the running bridge admits it through --dev.
  const auto again = handOff(url, "http://127.0.0.1:5173/other?a=1");
  ASSERT_TRUE(again) << url;
  EXPECT_EQ(again->port, h->port);
  EXPECT_EQ(url.find(rec->token), std::string::npos) << "the recorded token went to the browser: " << url;
  EXPECT_NE(again->code, h->code) << "a code of its own";
  EXPECT_TRUE(answersHello(*again));
  EXPECT_FALSE(answersHello(*again)) << "a second use of the code";
  EXPECT_EQ(record()->pid, rec->pid) << "the record still names the first bridge";

  // An origin the running bridge does not admit gets a bridge of its own,
  // which leaves the first one's record alone.
  TestProcess third(launch({"--origin", "http://localhost:6001", "http://localhost:6001/"}), options());
  const auto own = handOff(nextUrl(), "http://localhost:6001/");
  ASSERT_TRUE(own);
  // Both bridges are running at this point, so different ports mean different bridges.
  EXPECT_NE(own->port, h->port);
  EXPECT_FALSE(madeWith(rec->token, *own)) << "the other bridge has a token of its own";
  EXPECT_TRUE(answersHello(*own));
  third.closeStdin();
  EXPECT_EQ(third.wait(20s), 0);
  // The third launcher has ended by now. It must not remove a record that names another bridge, or
  // later launches could no longer find the first one.
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->pid, rec->pid);

  first.closeStdin();
  EXPECT_EQ(first.wait(20s), 0);
  expectBridgeGone(rec->pid);
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(Launcher, AStaleRecordIsReplaced) {
  std::string why;
  const std::string folder = openRuntimeDirectory(runtime_.c_str(), why);
  ASSERT_FALSE(folder.empty()) << why;
  // Makes a process id that no longer names a process. The child leaves by _exit, so it runs none
  // of the test program's exit handlers, and the wait below matters because an unreaped child
  // would still seem to exist.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A dead bridge, and an id the system gave to another program since (us).
  for (const int pid : {static_cast<int>(dead), static_cast<int>(::getpid())}) {
    // The recorded origin fits the page, so a launcher that trusted the record would reuse it. In
    // the second round the id is that of this running test, so finding a live process with the id
    // is not enough to accept a record.
    ASSERT_TRUE(writeRuntimeRecord(folder, {1, std::string(64, 'a'), pid, {"http://localhost:5173"}}));
    TestProcess launcher(launch({"--dev", "http://localhost:5173/"}), options());
    const std::string url = nextUrl();
    const auto h = handOff(url, "http://localhost:5173/");
    ASSERT_TRUE(h) << url;
    EXPECT_FALSE(madeWith(std::string(64, 'a'), *h)) << "made with the stale record's token";
    EXPECT_TRUE(answersHello(*h));
    const auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_NE(rec->pid, pid);
    // The bridge has spent this code just above; madeWith judges it with a book of its own and
    // still accepts it.
    EXPECT_TRUE(madeWith(rec->token, *h));
    launcher.closeStdin();
    EXPECT_EQ(launcher.wait(20s), 0);
    std::string err;
    readUntil(
        launcher.err(), err, [](const std::string&) { return false; }, 10s);
    EXPECT_NE(err.find("replacing the record of a bridge that no longer runs (process " + std::to_string(pid) + ")"),
              std::string::npos)
        << err;
  }
}

// A token chosen through the environment, of any bytes, is the key of the
// page's code and stays out of its address too.
TEST_F(Launcher, AChosenTokenMakesTheCodeAndStaysOutOfTheAddress) {
  SpawnOptions o = options();
  // Holds a space, #, %, :, / and bytes outside ASCII, which would change an address if they were
  // put there unescaped. The strict form that handOff demands shows that none of them got in.
  const std::string token = "a b#c%d:e/\xc3\xa9";
  // Replaces the nullopt that options() sets for this variable.
  o.env["KELP_BRIDGE_TOKEN"] = token;
  TestProcess launcher(launch({"--dev", "http://localhost:5173/"}), o);
  const std::string url = nextUrl();
  const auto h = handOff(url, "http://localhost:5173/");
  ASSERT_TRUE(h) << url;
  EXPECT_TRUE(madeWith(token, *h));
  EXPECT_TRUE(answersHello(*h));
  launcher.closeStdin();
  EXPECT_EQ(launcher.wait(20s), 0);
}

// A launch lock someone else keeps (a launcher that hangs, or any process
// of ours that took it) holds a launch up for a few seconds, not for good:
// it then starts a bridge of its own, unrecorded, and says why.
TEST_F(Launcher, ALockHeldElsewhereIsWaitedForOnlyAFewSeconds) {
  std::string why;
  const std::string folder = openRuntimeDirectory(runtime_.c_str(), why);
  ASSERT_FALSE(folder.empty()) << why;
  // Taken without waiting and held until the test returns, so the launcher meets a taken lock
  // throughout.
  const RuntimeLock held(folder, 0ms);
  ASSERT_TRUE(held.held());
  TestProcess launcher(launch({"--dev", "http://localhost:5173/"}), options());
  // The launcher gives up on the lock first, so this takes some seconds; nextUrl's 20s must stay
  // longer than the launcher's own wait.
  const auto h = handOff(nextUrl(), "http://localhost:5173/");
  ASSERT_TRUE(h);
  EXPECT_TRUE(answersHello(*h));
  EXPECT_FALSE(fs::exists(recordPath())) << "a record was written without the lock";
  launcher.closeStdin();
  EXPECT_EQ(launcher.wait(20s), 0);
  std::string err;
  readUntil(
      launcher.err(), err, [](const std::string&) { return false; }, 10s);
  EXPECT_NE(
      err.find("[launch] another launch holds launch.lock; waiting for it\n[launch] another process has held " +
               runtime_ + "/kelp-plugin-bridge/launch.lock for too long; a later launch cannot reuse this bridge\n"),
      std::string::npos)
      << err;
}

TEST_F(Launcher, WithoutARuntimeFolderItSaysSoAndRunsAlone) {
  TestProcess launcher(launch({"--dev", "http://localhost:5173/"}), options(false));
  const auto h = handOff(nextUrl(), "http://localhost:5173/");
  ASSERT_TRUE(h);
  EXPECT_TRUE(answersHello(*h));
  launcher.closeStdin();
  EXPECT_EQ(launcher.wait(20s), 0);
  std::string err;
  readUntil(
      launcher.err(), err, [](const std::string&) { return false; }, 10s);
  EXPECT_NE(err.find("[launch] XDG_RUNTIME_DIR is not set to an absolute folder; a later launch cannot reuse this "
                     "bridge\n"),
            std::string::npos)
      << err;
  // The folder from SetUp exists, but the launcher was not told of it and must leave it untouched.
  EXPECT_FALSE(fs::exists(runtime_ + "/kelp-plugin-bridge"));
}

TEST_F(Launcher, RefusedPagesStartNothingAndOpenNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--dev", "http://localhost:5174/"},
      {"--dev", "http://LOCALHOST:5173/"},
      {"--dev", "http://localhost:5173/#x"},
      {"http://localhost:5173/"},  // the dev origins only with --dev
      {"--dev", "--from-url", "kelp-plugin-bridge://open?url=javascript%3Aalert(1)"},
      {"--dev", "--from-url", "kelp-plugin-bridge://open?url=file%3A%2F%2F%2Fetc%2Fpasswd"},
      {"--dev", "--from-url", "kelp-plugin-bridge://evil?url=http%3A%2F%2Flocalhost%3A5173%2F"},
      {"--dev", "--from-url", "https://localhost:5173/"},
  };
  // Each refusal must come before a bridge is started, so the log may hold no line of the
  // bridge's.
  for (const auto& args : cases) {
    const Finished f = runToEnd(launch(args), options(), 20s);
    EXPECT_EQ(f.status, 65) << args.back() << ": " << f.err;
    EXPECT_NE(f.err.find("[launch] refused"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("[bridge]"), std::string::npos) << f.err;
  }
  // One look after the loop covers all the cases: the test keeps the pipe open, so a URL written
  // in an earlier round would still be waiting in it.
  EXPECT_EQ(nextUrl(0ms), "") << "the browser was started";
  EXPECT_FALSE(fs::exists(recordPath()));
}

// The launcher runs the bridge installed beside it: beside a copy of the
// launcher, a stand-in that fails as a bridge can.
TEST_F(Launcher, ABridgeThatCannotStartGivesItsErrorAndStatus) {
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(KELP_LAUNCHER_EXE, bin + "/kelp-plugin-bridge-launch");
  // The bridge's own failure status is passed on, as with 2 and 3. Ending with 0 without having
  // announced itself is still a failure and becomes 70. Death by a signal gives 128 plus its
  // number, so signal 9 gives 137. An error line in JSON has its text quoted in the message;
  // output that is not JSON is passed over.
  const struct {
    const char* script;
    int status;
    const char* says;
  } cases[] = {
      {"echo '{\"error\":\"could not listen on 127.0.0.1:1\",\"event\":\"error\"}'; exit 2", 2,
       "[launch] the bridge could not start: could not listen on 127.0.0.1:1 (status 2)\n"},
      {"exit 3", 3, "[launch] the bridge did not start (status 3)\n"},
      {"echo 'not json'; exit 0", 70, "[launch] the bridge did not start (status 0)\n"},
      {"kill -9 $$", 137, "[launch] the bridge did not start (killed by signal 9)\n"},
  };
  for (const auto& c : cases) {
    const std::string bridge = bin + "/kelp-plugin-bridge";
    fs::remove(bridge);
    std::ofstream(bridge) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(bridge, fs::perms::owner_all);
    const Finished f =
        runToEnd(launch({"--dev", "http://localhost:5173/"}, bin + "/kelp-plugin-bridge-launch"), options(), 20s);
    EXPECT_EQ(f.status, c.status) << c.script << ": " << f.err;
    EXPECT_NE(f.err.find(c.says), std::string::npos) << c.script << ": " << f.err;
    EXPECT_FALSE(fs::exists(recordPath())) << c.script;
  }
  EXPECT_EQ(nextUrl(0ms), "") << "the browser was started for a bridge that is not there";
}

// A stand-in bridge that announces itself and then does not stop when its
// input ends: the second request to stop kills it. One that ends by itself
// ends the launcher with its status.
TEST_F(Launcher, ASecondStopKillsABridgeThatDoesNotStopAndOneThatEndsIsReported) {
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(KELP_LAUNCHER_EXE, bin + "/kelp-plugin-bridge-launch");
  const std::string bridge = bin + "/kelp-plugin-bridge";
  const std::string announce = "echo '{\"event\":\"listening\",\"port\":1,\"token\":\"t\"}'\n";
  const std::regex standInUrl(std::string(R"(http://localhost:5173/#kelp-bridge-code=1:)") + kCodeForm);

  // With exec the sleep takes over the shell's process, so the recorded id is the sleeping program
  // itself and a signal sent to it leaves no child behind. It does not read its input, so closing
  // that does not end it.
  std::ofstream(bridge) << "#!/bin/sh\n" << announce << "exec sleep 1000\n";
  fs::permissions(bridge, fs::perms::owner_all);
  {
    TestProcess launcher(launch({"--dev", "http://localhost:5173/"}, bin + "/kelp-plugin-bridge-launch"), options());
    ASSERT_TRUE(std::regex_match(nextUrl(), standInUrl));
    const auto rec = record();
    ASSERT_TRUE(rec);
    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    std::string err;
    readUntil(
        launcher.err(), err,
        [](const std::string& b) { return b.find("stopping the bridge (TERM)\n") != std::string::npos; }, 10s);
    // Waiting for this line makes sure the first request has been taken up before the second is
    // sent; otherwise the two signals could arrive together.
    ASSERT_NE(err.find("stopping the bridge (TERM)\n"), std::string::npos) << err;
    EXPECT_EQ(launcher.wait(300ms), std::nullopt) << "the launcher did not wait for the bridge";
    // A different signal from the first: any further request counts, not just a repeat of the same
    // one.
    ASSERT_EQ(::kill(launcher.pid(), SIGINT), 0);
    EXPECT_EQ(launcher.wait(20s), 128 + SIGKILL);
    readUntil(
        launcher.err(), err, [](const std::string&) { return false; }, 10s);
    EXPECT_NE(err.find("[launch] asked again: killing the bridge\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[launch] the bridge stopped (killed by signal 9)\n"), std::string::npos) << err;
    expectBridgeGone(rec->pid);
    EXPECT_FALSE(fs::exists(recordPath()));
  }

  fs::remove(bridge);
  std::ofstream(bridge) << "#!/bin/sh\n" << announce << "exec sleep 1000\n";
  fs::permissions(bridge, fs::perms::owner_all);
  {
    TestProcess launcher(launch({"--dev", "http://localhost:5173/"}, bin + "/kelp-plugin-bridge-launch"), options());
    ASSERT_TRUE(std::regex_match(nextUrl(), standInUrl));
    const auto rec = record();
    ASSERT_TRUE(rec);
    // Its end comes from elsewhere, not from the launcher.
    ASSERT_EQ(::kill(rec->pid, SIGUSR1), 0);
    // The same rule of 128 plus the signal number, although the launcher did not ask for this end.
    // The number comes from the constant because it differs between platforms.
    EXPECT_EQ(launcher.wait(20s), 128 + SIGUSR1);
    std::string err;
    readUntil(
        launcher.err(), err, [](const std::string&) { return false; }, 10s);
    EXPECT_NE(err.find("[launch] the bridge ended by itself (killed by signal " + std::to_string(SIGUSR1) + ")\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(recordPath()));
  }
}

// A stop asked for while the bridge starts is not held back until it has
// announced itself: its input is closed at once, and no page is opened.
TEST_F(Launcher, AnInterruptWhileTheBridgeStartsStopsIt) {
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(KELP_LAUNCHER_EXE, bin + "/kelp-plugin-bridge-launch");
  const std::string bridge = bin + "/kelp-plugin-bridge";
  // Does not announce itself, and read blocks until the input ends, so the script can finish only
  // once the launcher closes that pipe. The line on standard error tells the test that it is
  // running.
  std::ofstream(bridge) << "#!/bin/sh\necho 'stand-in starting' >&2\nread line\nexit 0\n";
  fs::permissions(bridge, fs::perms::owner_all);
  TestProcess launcher(launch({"--dev", "http://localhost:5173/"}, bin + "/kelp-plugin-bridge-launch"), options());
  std::string err;
  readUntil(
      launcher.err(), err, [](const std::string& b) { return b.find("stand-in starting\n") != std::string::npos; },
      10s);
  ASSERT_NE(err.find("stand-in starting\n"), std::string::npos) << err;
  ASSERT_EQ(::kill(launcher.pid(), SIGINT), 0);
  EXPECT_EQ(launcher.wait(20s), 0);
  readUntil(
      launcher.err(), err, [](const std::string&) { return false; }, 10s);
  // The requested stop is no failure: the launcher ends with 0, whereas a bridge that ends with 0
  // unasked before it listens gives 70.
  EXPECT_NE(err.find("[launch] stopped before the bridge was listening (status 0)\n"), std::string::npos) << err;
  EXPECT_EQ(nextUrl(0ms), "");
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(Launcher, BrowserIsAListOfProgramsTriedInTurn) {
  SpawnOptions o = options();
  // The list starts with two empty entries, which must be skipped. Then come a program that is
  // missing, the one that works, and one that must not be reached. The / binds tighter than the +,
  // so each path is complete before it is joined.
  o.env["BROWSER"] = "::" + dir_ / "no-such-browser" + ":" + browser_ + ":" + dir_ / "never-tried";
  TestProcess launcher(launch({"--dev", "http://localhost:5173/"}), o);
  const auto h = handOff(nextUrl(), "http://localhost:5173/");
  ASSERT_TRUE(h);
  launcher.closeStdin();
  EXPECT_EQ(launcher.wait(20s), 0);
  std::string err;
  readUntil(
      launcher.err(), err, [](const std::string&) { return false; }, 10s);
  EXPECT_NE(err.find("[launch] could not start " + dir_ / "no-such-browser"), std::string::npos) << err;
  // The log names the page without its fragment, so the code does not show there.
  EXPECT_NE(err.find("[launch] opening http://localhost:5173/ with " + browser_ + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("never-tried"), std::string::npos) << err;
}

TEST_F(Launcher, ABrowserThatCannotStartStopsTheBridge) {
  SpawnOptions o = options();
  o.env["BROWSER"] = dir_ / "no-such-browser";
  const Finished f = runToEnd(launch({"--dev", "http://localhost:5173/"}), o, 20s);
  // The bridge itself stops in order, but the launch has failed, so the status tells of the
  // browser: 69, apart from the 65 of a refused page and the 70 of a bridge that ended without a
  // word.
  EXPECT_EQ(f.status, 69) << f.err;
  EXPECT_NE(f.err.find("could not start " + dir_ / "no-such-browser"), std::string::npos) << f.err;
  // The bridge was already listening when the browser failed. It is stopped by closing its input,
  // as in a normal end, and its record goes with it.
  EXPECT_NE(f.err.find("[bridge] standard input closed; stopping\n"), std::string::npos) << f.err;
  EXPECT_FALSE(fs::exists(recordPath()));
}

}  // namespace
}  // namespace kelp::bridge::testing
