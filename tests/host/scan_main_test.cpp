/*
 * Starts the bridge executable as a child in its scan modes and checks the report on its standard
 * output, its standard error and how it ended. The usual path is runScan, which gathers one run
 * into a ScanRun, then onlyReport, which unpacks the single framed message and hands back its
 * Json. Two tests fork by hand instead, because they need control of the pipe itself: one has no
 * reader at all, the other leaves the report unread for a while. The rule that decides "ok" is
 * checked in-process, through scanReport. The LV2 tests are built only when KELP_TEST_LV2_DIR is
 * defined.
 */
#include "host/scan_main.h"

#include "fixtures/fixture_ids.h"
#ifdef KELP_TEST_LV2_DIR
#include "fixtures/lv2/hostile_bundles.h"
#include "fixtures/lv2/lv2_fixture_ids.h"
#endif
#include "formats/pipe_framing.h"
#include "formats/protocol.h"
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;
using namespace std::chrono_literals;

std::string fixtureBundle(const char* name) { return std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3"; }

// One run of the bridge executable in a scan mode, as the broker would start
// it: everything it wrote to its standard output, its standard error, and
// how it ended.
struct ScanRun {
  std::vector<uint8_t> out;
  std::string err;
  // Zero or positive for a normal exit, the negated signal number when a signal ended the child:
  // -SIGKILL after the deadline kill, for instance.
  int exitCode = 0;
  bool killedAtDeadline = false;
};

// Starts the child, drains its standard output on a second thread and waits here for that thread
// or the deadline. The deadline therefore measures the time until standard output closes. The
// shell replaces itself through exec, so the kill and the exit status apply to the bridge and not
// to a shell around it.
ScanRun runScan(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 20s) {
  char pattern[] = "/tmp/kelp-scan-stderr-XXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  // Only the name is needed: the shell opens the file again by its path.
  close(fd);
  // The shell only points standard error at the file, then becomes the bridge.
  std::vector<std::string> argv = {"/bin/sh", "-c",    "f=$1; shift; exec \"$@\" 2>\"$f\"",
                                   "sh",      pattern, KELP_BRIDGE_EXE};
  // In the shell's view "sh" is $0 and the file name is $1. After the shift, "$@" is the
  // executable followed by these arguments, so paths with spaces stay whole.
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  std::unique_ptr<platform::Child> child = platform::spawn(argv, error);
  EXPECT_NE(child, nullptr) << error;
  ScanRun run;
  if (!child) return run;

  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  // Reading has to go on while the child runs: a report larger than the pipe's capacity would
  // otherwise block the child in its write until the deadline.
  std::thread reader([&] {
    uint8_t buf[65536];
    std::vector<uint8_t> out;
    while (const std::uint64_t n = child->read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
    std::lock_guard<std::mutex> lock(m);
    // The output is stored before the flag is set, under the same lock, so a waiter that sees
    // `ended` also sees all the bytes.
    run.out = std::move(out);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a reader that finished before this wait began; its notification
    // would otherwise be missed and a quick run counted as a timeout.
    if (!cv.wait_for(lock, deadline, [&] { return ended; })) {
      run.killedAtDeadline = true;
      // Killing the child closes its end of the pipe, which ends the reader's loop and lets the
      // join below return.
      child->kill();
    }
  }
  run.exitCode = child->wait();
  // The reader uses this function's locals by reference, and after a kill it may still be storing
  // the output, so it must finish before `run` is returned.
  reader.join();
  std::ifstream in(pattern);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  fs::remove(pattern);
  return run;
}

// The report: exactly one whole Json message and not one byte more.
Json onlyReport(const ScanRun& run) {
  PipeReader reader;
  reader.feed(run.out.data(), run.out.size());
  std::string error;
  const std::optional<PipeMessage> message = reader.next(error);
  EXPECT_EQ(error, "");
  if (!message) {
    ADD_FAILURE() << "no whole pipe message in " << run.out.size() << " bytes; stderr: " << run.err;
    return Json();
  }
  EXPECT_EQ(message->first, PipeKind::Json);
  // Bytes left in the reader after one message would mean that something else was written to the
  // pipe as well.
  EXPECT_EQ(reader.pending(), 0u) << "bytes after the report";
  const std::string text(message->second.begin(), message->second.end());
  Json report;
  EXPECT_TRUE(parseJsonText(text, report, error)) << error;
  // Writing the parsed value out again must give the same text, which catches differences that
  // parsing hides, such as spacing or key order.
  EXPECT_EQ(toJsonText(report), text) << "not in the program's one JSON text form";
  return report;
}

PluginDescriptor described(const char* name) {
  PluginDescriptor d;
  d.format = "vst3";
  d.name = name;
  return d;
}

// In Module mode an error fails the report only when nothing was found: two plug-ins with "half
// broken" are still ok. In AudioUnits mode an error fails it even beside found plug-ins. The error
// text is passed on in both cases.
TEST(ScanMain, ReportRuleDiffersBetweenTheModes) {
  const std::vector<PluginDescriptor> two = {described("A"), described("B")};
  const struct {
    ScanMode mode;
    bool found;
    const char* error;
    bool ok;
  } cases[] = {
      {ScanMode::Module, true, "", true},      {ScanMode::Module, true, "half broken", true},
      {ScanMode::Module, false, "", true},     {ScanMode::Module, false, "broken", false},
      {ScanMode::AudioUnits, true, "", true},  {ScanMode::AudioUnits, true, "broken", false},
      {ScanMode::AudioUnits, false, "", true},
  };
  for (const auto& c : cases) {
    const Json report = scanReport(c.mode, c.found ? two : std::vector<PluginDescriptor>{}, c.error);
    EXPECT_EQ(report.size(), 3u);
    EXPECT_EQ(report["ok"], c.ok) << c.error << " found=" << c.found;
    EXPECT_EQ(report["error"], c.error);
    ASSERT_EQ(report["plugins"].size(), c.found ? 2u : 0u);
    if (c.found) {
      EXPECT_EQ(report["plugins"][0], two[0].toJson());
      EXPECT_EQ(report["plugins"][1], two[1].toJson());
    }
  }
  EXPECT_EQ(toJsonText(scanReport(ScanMode::Module, {}, "")), R"({"error":"","ok":true,"plugins":[]})");
}

TEST(ScanMain, ReportsARealModuleAsOneCleanMessage) {
  const std::string path = "/usr/lib/vst3/ZamComp.vst3";
  const ScanRun run = runScan({"--scan-vst3", path});
  EXPECT_EQ(run.exitCode, 0);
  const Json report = onlyReport(run);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["error"], "");
  ASSERT_EQ(report["plugins"].size(), 1u);
  const PluginDescriptor d = PluginDescriptor::fromJson(report["plugins"][0]);
  // The uid is compared with itself here, so this checks the other fields; its length is checked
  // separately below.
  EXPECT_EQ(d, (PluginDescriptor{"vst3",
                                 d.uid,
                                 path,
                                 "ZamComp",
                                 "Damien Zammit",
                                 "4.1.0",
                                 "effect",
                                 {"Fx", "Dynamics", "Mono"},
                                 true,
                                 "native",
                                 1,
                                 1}));
  EXPECT_EQ(d.uid.size(), 32u);
}

TEST(ScanMain, WhatAModulePrintsGoesToStandardErrorNotThePipe) {
  const struct {
    std::string path;
    std::string printed;
    std::string name;
  } cases[] = {
      {"/usr/lib/vst3/ZamHeadX2.vst3", "convolution: samplerate mismatch", "ZamHeadX2"},
      {fixtureBundle(fx::kNoisyBundle), fx::kNoisyOutput, fx::kNoisyEffectName},
  };
  for (const auto& c : cases) {
    const ScanRun run = runScan({"--scan-vst3", c.path});
    EXPECT_EQ(run.exitCode, 0) << c.path;
    EXPECT_NE(run.err.find(c.printed), std::string::npos) << "stderr: " << run.err;
    const Json report = onlyReport(run);
    EXPECT_EQ(report["ok"], true) << c.path;
    ASSERT_EQ(report["plugins"].size(), 1u) << c.path;
    EXPECT_EQ(report["plugins"][0]["name"], c.name);
  }
}

// A failed load is told through "ok" and "error", not through the exit status, which stays 0. A
// module with nothing to offer is no failure: ok is true and the list is empty.
TEST(ScanMain, ModulesThatFailOrOfferNothingStillGetAWholeReport) {
  const std::string entryFails = fixtureBundle(fx::kEntryFailsBundle);
  const struct {
    std::string path;
    bool ok;
    std::string error;
  } cases[] = {
      {"/nonexistent/Gone.vst3", false, "No module exists at path: /nonexistent/Gone.vst3"},
      {entryFails, false,
       "Calling 'ModuleEntry' failed for " + entryFails + "/Contents/x86_64-linux/KelpEntryFails.so"},
      {fixtureBundle(fx::kNoAudioBundle), true, ""},
  };
  for (const auto& c : cases) {
    const ScanRun run = runScan({"--scan-vst3", c.path});
    EXPECT_EQ(run.exitCode, 0) << c.path;
    const Json report = onlyReport(run);
    // Comparing the whole object also rules out additional keys.
    EXPECT_EQ(report, (Json{{"error", c.error}, {"ok", c.ok}, {"plugins", Json::array()}})) << c.path;
  }
}

TEST(ScanMain, AudioUnitScanOnASystemWithoutThemFindsNothingAndSucceeds) {
  const ScanRun run = runScan({"--scan-au"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(toJsonText(onlyReport(run)), R"({"error":"","ok":true,"plugins":[]})");
}

TEST(ScanMain, AModuleThatCrashesWhileLoadingLeavesNoReport) {
  const ScanRun run = runScan({"--scan-vst3", fixtureBundle(fx::kCrashOnLoadBundle)});
  EXPECT_FALSE(run.killedAtDeadline);
  // The negated signal shows that the crash itself ended the process, not an exit path of the
  // bridge.
  EXPECT_EQ(run.exitCode, -SIGSEGV);
  EXPECT_TRUE(run.out.empty());
}

TEST(ScanMain, AModuleThatHangsWhileLoadingLeavesNoReport) {
  // The hang uses up the whole deadline, so it is shorter than the default 20 s.
  const ScanRun run = runScan({"--scan-vst3", fixtureBundle(fx::kHangOnLoadBundle)}, 2s);
  EXPECT_TRUE(run.killedAtDeadline);
  EXPECT_EQ(run.exitCode, -SIGKILL);
  EXPECT_TRUE(run.out.empty());
}

TEST(ScanMain, AGoneBrokerDoesNotChangeTheExitStatus) {
  // The read end is closed before the child starts: the report's write fails
  // with EPIPE. The child starts with SIGPIPE at its default action, as after
  // any exec, so only the child's own handling keeps it alive.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the fork, so the child inherits no read end either; a copy left open anywhere
  // would let the write succeed.
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so the default is set explicitly instead of
    // relying on what the test process inherited.
    signal(SIGPIPE, SIG_DFL);
    dup2(fds[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(KELP_BRIDGE_EXE, KELP_BRIDGE_EXE, "--scan-vst3", "/usr/lib/vst3/ZamComp.vst3", static_cast<char*>(nullptr));
    // Reached only if exec fails. It leaves without running the test program's exit handlers in
    // the forked copy, and 127 fails the status check below.
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(platform::exitCodeFromStatus(status), 0);
}

#ifdef KELP_TEST_LV2_DIR
// One bundle per child: its plug-ins, its failure beside them, or the file
// it was refused by; each as one report and exit 0.
TEST(ScanMain, TheLv2ModeReportsOneBundle) {
  char pattern[] = "/tmp/kelp-scan-lv2-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::vector<lv2fixtures::HostileBundle> hostile = lv2fixtures::writeHostileBundles(folder);
  const std::string crash = std::string(KELP_TEST_LV2_DIR) + "/" + lv2fixtures::kCrashBundle + ".lv2";
  const std::string partly = folder + "/partly.lv2";
  fs::copy(crash, partly, fs::copy_options::recursive);
  // The bundle's description stays while its binary goes, so each of its two plug-ins is reported
  // as an error and none is listed.
  fs::remove(partly + "/" + lv2fixtures::kCrashBundle + ".so");
  struct Case {
    std::string bundle;
    bool ok;
    std::vector<std::string> uids;
    std::string error;
  } cases[] = {
      {crash, true, {lv2fixtures::kCrashOnInstantiateUri, lv2fixtures::kCrashOnRunUri}, ""},
      {partly,
       false,
       {},
       std::string(lv2fixtures::kCrashOnInstantiateUri) + ": binary missing; " + lv2fixtures::kCrashOnRunUri +
           ": binary missing"},
      {hostile.front().path, false, {}, hostile.front().error},
      {folder + "/missing.lv2", false, {}, "not an LV2 bundle"},
  };
  for (const Case& c : cases) {
    const ScanRun run = runScan({"--scan-lv2", c.bundle});
    EXPECT_EQ(run.exitCode, 0) << c.bundle << run.err;
    const Json report = onlyReport(run);
    // The fallbacks are values that can't match, so a missing key fails the check instead of
    // passing by chance.
    EXPECT_EQ(report.value("ok", !c.ok), c.ok) << c.bundle;
    EXPECT_EQ(report.value("error", "?"), c.error) << c.bundle;
    std::vector<std::string> uids;
    for (const auto& p : report.value("plugins", Json::array())) uids.push_back(p.value("uid", ""));
    EXPECT_EQ(uids, c.uids) << c.bundle;
  }
  fs::remove_all(folder);
}

// The child caps its address space before it reads the bundle: seen in its
// limits while it waits to write its report into a pipe kept small.
TEST(ScanMain, TheLv2ModeCapsItsAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds map their shadow memory and set no cap";
#endif
  const char* bundle = "/usr/lib/lv2/mda.lv2";  // a report of some KiB: more than the pipe holds
  if (!fs::exists(bundle)) GTEST_SKIP() << "mda-lv2 is not installed";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The call returns the capacity really set, which may be rounded up; the test needs it smaller
  // than the report.
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(fds[0]);
    execl(KELP_BRIDGE_EXE, KELP_BRIDGE_EXE, "--scan-lv2", bundle, static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this copy left open, the draining loop below would never see the end of the pipe.
  close(fds[1]);
  // The first bytes of the report come after the cap.
  pollfd ready{fds[0], POLLIN, 0};
  // Once bytes arrive, the child has begun its report, and as the rest doesn't fit it stays
  // blocked in the write. That keeps the process alive while its limits are read from /proc.
  ASSERT_EQ(poll(&ready, 1, 20000), 1);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::string cap;
  while (std::getline(limits, line))
    if (line.rfind("Max address space", 0) == 0) cap = line;
  std::vector<char> sink(65536);
  // Draining releases the blocked child; waiting for it first would leave both processes stuck.
  while (read(fds[0], sink.data(), sink.size()) > 0) {}
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(platform::exitCodeFromStatus(status), 0);
  // What follows the label is the soft limit, then the hard limit and the unit, so the first field
  // is the soft one.
  std::istringstream fields(cap.substr(std::string("Max address space").size()));
  std::string soft;
  fields >> soft;
  EXPECT_EQ(soft, std::to_string(kLv2ScanMemoryBytes)) << cap;
}
#endif

}  // namespace
}  // namespace kelp::bridge
