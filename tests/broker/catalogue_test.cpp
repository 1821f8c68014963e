#include "broker/broker.h"
#include "broker/cache_file.h"
#include "broker/command_line.h"
#include "broker/module_paths.h"
#include "broker/module_scan.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_format.h"

#include "broker_process.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

std::unique_ptr<Broker> makeBroker(std::vector<std::string> paths, std::string cacheFile,
                                   std::string executable = KELP_BRIDGE_EXE) {
  BrokerOptions o;
  o.executable = std::move(executable);
  o.scanSystemPlugins = false;
  o.formatPaths["vst3"] = std::move(paths);
  auto broker = std::make_unique<Broker>(o, std::move(cacheFile));
  broker->loadCache();
  return broker;
}

// Copies of some of our test bundles, so a test may change their times.
std::string copyBundles(const TempDir& dir, const std::vector<std::string>& names) {
  const std::string folder = dir / "bundles";
  fs::create_directories(folder);
  for (const auto& n : names)
    fs::copy(std::string(KELP_TEST_VST3_DIR) + "/" + n + ".vst3", folder + "/" + n + ".vst3",
             fs::copy_options::recursive);
  return folder;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only Json's noexcept default constructor, whose throw is unreachable
struct Scan {
  Json reply;
  std::vector<Json> progress;
  std::vector<std::size_t> batches;                          // how many events each call of the callback brought
  std::vector<std::chrono::steady_clock::duration> arrived;  // each event's time since the scan began
};

Scan scan(Broker& broker, bool force = false) {
  Scan s;
  const auto start = std::chrono::steady_clock::now();
  s.reply = broker.scan(force, [&](std::vector<Json> events) {
    s.batches.push_back(events.size());
    for (Json& e : events) {
      s.progress.push_back(std::move(e));
      s.arrived.push_back(std::chrono::steady_clock::now() - start);
    }
  });
  return s;
}

// "done" counts 1, 2, ... with the scan's total, and every module has one event.
void expectProgressOver(const Scan& s, const std::vector<std::string>& modules) {
  ASSERT_EQ(s.progress.size(), modules.size());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < s.progress.size(); ++i) {
    EXPECT_EQ(s.progress[i]["event"], "scanProgress");
    EXPECT_EQ(s.progress[i]["done"], i + 1);
    EXPECT_EQ(s.progress[i]["total"], modules.size());
    paths.push_back(s.progress[i]["path"]);
  }
  std::vector<std::string> expected = modules;
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

std::map<std::string, std::string> failuresByName(const Json& reply) {
  std::map<std::string, std::string> out;
  for (const auto& f : reply["failures"]) out[fs::path(f["path"].get<std::string>()).stem()] = f["error"];
  return out;
}

// Each failure's code, by module name.
std::map<std::string, std::string> codesByName(const Json& reply) {
  std::map<std::string, std::string> out;
  for (const auto& f : reply["failures"]) out[fs::path(f["path"].get<std::string>()).stem()] = f.value("code", "");
  return out;
}

std::vector<std::string> uids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& p : reply["plugins"]) out.push_back(p["uid"]);
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kNoExe = "/no/such/kelp-plugin-bridge";
const std::string kSpawnFailed = "could not start the plugin host: No such file or directory";

TEST(Catalogue, StartsEmptyAndAScanOfNothingCommitsAnEmptyCatalogue) {
  TempDir dir;
  auto broker = makeBroker({}, dir / "plugins-v1.json");
  EXPECT_EQ(broker->pluginList(), Json::parse(R"({"plugins":[],"failures":[],"scannedAt":0,"scanning":false})"));
  const auto before = std::chrono::system_clock::now();
  const Scan s = scan(*broker);
  EXPECT_TRUE(s.progress.empty());
  EXPECT_EQ(s.reply["ok"], true);
  EXPECT_EQ(s.reply["plugins"], Json::array());
  EXPECT_EQ(s.reply["scanning"], false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(s.reply["scannedAt"].get<std::int64_t>(), ms);
  EXPECT_LT(s.reply["scannedAt"].get<std::int64_t>(), ms + 60000);
}

TEST(Catalogue, ScansTestBundlesWithTheirFailureTexts) {
  TempDir dir;
  const std::string folder = testing::linkTestBundles(
      dir, {fixtures::kMultiClassBundle, fixtures::kNoAudioBundle, fixtures::kCrashOnLoadBundle,
            fixtures::kEntryFailsBundle, fixtures::kNoisyBundle});
  auto broker = makeBroker({folder}, dir / "plugins-v1.json");
  const Scan s = scan(*broker);
  ASSERT_EQ(s.reply["ok"], true) << s.reply;

  ASSERT_EQ(s.progress.size(), 5u);
  for (std::size_t i = 0; i < s.progress.size(); ++i) {
    EXPECT_EQ(s.progress[i]["event"], "scanProgress");
    EXPECT_EQ(s.progress[i]["done"], i + 1);
    EXPECT_EQ(s.progress[i]["total"], 5);
  }
  EXPECT_EQ(uids(s.reply),
            (std::vector<std::string>{fixtures::kMultiEffectUid, fixtures::kMultiSynthUid, fixtures::kNoisyEffectUid}));
  const auto failures = failuresByName(s.reply);
  ASSERT_EQ(failures.size(), 2u) << s.reply["failures"];
  EXPECT_EQ(failures.at(fixtures::kCrashOnLoadBundle), "crashed while loading");
  EXPECT_FALSE(failures.at(fixtures::kEntryFailsBundle).empty());
  EXPECT_EQ(broker->pluginList()["plugins"], s.reply["plugins"]);

  // Every module is in the file, failures too, under its scan-time key.
  ScanCache file;
  readCacheFile(dir / "plugins-v1.json", file);
  ASSERT_EQ(file.size(), 5u);
  for (const auto& [path, entry] : file) EXPECT_EQ(entry.mtime, moduleModifiedTime(path, kVst3Format)) << path;
  EXPECT_EQ(file[folder + "/" + fixtures::kCrashOnLoadBundle + ".vst3"].error, "crashed while loading");
}

TEST(Catalogue, ScansDebianZamPluginsOnceEach) {
  TempDir dir;
  auto broker = makeBroker({"/usr/lib/vst3", "/usr/lib/vst3"}, dir / "plugins-v1.json");
  const Scan s = scan(*broker);
  ASSERT_EQ(s.progress.size(), 17u);
  EXPECT_EQ(s.progress.back()["done"], 17);
  EXPECT_EQ(s.reply["failures"], Json::array());
  ASSERT_EQ(s.reply["plugins"].size(), 17u);
  for (const auto& p : s.reply["plugins"]) {
    EXPECT_EQ(p["vendor"], "Damien Zammit");
    EXPECT_EQ(p["format"], "vst3");
  }
}

// The second broker's executable does not exist: whatever it reports without
// a spawn failure came from the cache.
TEST(Catalogue, ALaterRunReusesTheCacheUntilAModuleChanges) {
  TempDir dir;
  const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle, fixtures::kCrashOnLoadBundle});
  const std::string cacheFile = dir / "plugins-v1.json";
  const Json first = scan(*makeBroker({folder}, cacheFile)).reply;

  auto later = makeBroker({folder}, cacheFile, kNoExe);
  const Json reused = scan(*later).reply;
  EXPECT_EQ(reused["plugins"], first["plugins"]);
  EXPECT_EQ(reused["failures"], first["failures"]);

  // An upgrade that replaces only the binary inside the bundle is rescanned.
  const std::string binary = folder + "/KelpMultiClass.vst3/Contents/x86_64-linux/KelpMultiClass.so";
  ASSERT_TRUE(fs::exists(binary));
  const timeval later_time[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimes(binary.c_str(), later_time), 0);
  const Json touched = scan(*later).reply;
  EXPECT_TRUE(touched["plugins"].empty());
  EXPECT_EQ(failuresByName(touched), (std::map<std::string, std::string>{{"KelpCrashOnLoad", "crashed while loading"},
                                                                         {"KelpMultiClass", kSpawnFailed}}));
  // The code of a failure read back from the file (which keeps none) as of one
  // just made.
  EXPECT_EQ(codesByName(touched), (std::map<std::string, std::string>{{"KelpCrashOnLoad", "plugin-error"},
                                                                      {"KelpMultiClass", "host-failed"}}));

  const Json forced = scan(*later, true).reply;
  EXPECT_EQ(failuresByName(forced),
            (std::map<std::string, std::string>{{"KelpCrashOnLoad", kSpawnFailed}, {"KelpMultiClass", kSpawnFailed}}));

  // Entries of modules outside a scan stay in the file.
  scan(*makeBroker({}, cacheFile, kNoExe));
  ScanCache file;
  readCacheFile(cacheFile, file);
  EXPECT_EQ(file.size(), 2u);
}

TEST(Catalogue, AnEntryWithoutChannelCountsIsScannedAgainThoughUnchanged) {
  TempDir dir;
  const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle, fixtures::kCrashOnLoadBundle});
  const std::string cacheFile = dir / "plugins-v1.json";
  const Json first = scan(*makeBroker({folder}, cacheFile)).reply;
  ASSERT_EQ(first["plugins"].size(), 2u);
  for (const Json& p : first["plugins"]) {
    EXPECT_EQ(p["inputs"], 2) << p;
    EXPECT_EQ(p["outputs"], 2) << p;
  }

  // The file as an older bridge wrote it: the same entries, with no counts.
  ScanCache old;
  readCacheFile(cacheFile, old);
  ASSERT_EQ(old.size(), 2u);
  for (auto& [path, entry] : old) {
    for (PluginDescriptor& d : entry.plugins) {
      d.inputs.reset();
      d.outputs.reset();
    }
  }
  std::ofstream(cacheFile, std::ios::trunc) << scanCacheText(old);

  // Without a host to run, the module that lacks counts shows it was tried
  // again; the failed one, which has nothing to count, is reused.
  const Json retried = scan(*makeBroker({folder}, cacheFile, kNoExe)).reply;
  EXPECT_TRUE(retried["plugins"].empty());
  EXPECT_EQ(failuresByName(retried), (std::map<std::string, std::string>{{"KelpCrashOnLoad", "crashed while loading"},
                                                                         {"KelpMultiClass", kSpawnFailed}}));

  std::ofstream(cacheFile, std::ios::trunc) << scanCacheText(old);
  const Json rescanned = scan(*makeBroker({folder}, cacheFile)).reply;
  EXPECT_EQ(rescanned["plugins"], first["plugins"]);
  // Written back with the counts, the entry is reused from then on.
  const Json reused = scan(*makeBroker({folder}, cacheFile, kNoExe)).reply;
  EXPECT_EQ(reused["plugins"], first["plugins"]);
  EXPECT_EQ(reused["failures"], first["failures"]);
}

TEST(Catalogue, DamagedCacheFileIsIgnoredAndRewritten) {
  for (const char* damaged : {"{\"modules\":", R"({"modules":{"/x":{"mtime":"new"}}})"}) {
    TempDir dir;
    const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle});
    const std::string cacheFile = dir / "plugins-v1.json";
    scan(*makeBroker({folder}, cacheFile));
    ScanCache good;
    readCacheFile(cacheFile, good);
    ASSERT_EQ(good.size(), 1u);
    // Spoil the file, keeping a valid entry in front of the damage in one case.
    std::ofstream(cacheFile) << damaged;

    const Json reply = scan(*makeBroker({folder}, cacheFile, kNoExe)).reply;
    EXPECT_EQ(failuresByName(reply), (std::map<std::string, std::string>{{"KelpMultiClass", kSpawnFailed}})) << damaged;
    ScanCache rewritten;
    readCacheFile(cacheFile, rewritten);
    ASSERT_EQ(rewritten.size(), 1u) << damaged;
    EXPECT_EQ(rewritten.begin()->second.error, kSpawnFailed);
  }
}

std::uint64_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file is rewritten (through a new inode) when it may differ from the
// cache: after loading, after a change, or when it was damaged or removed
// behind the running broker's back.
TEST(Catalogue, AScanThatChangedNothingLeavesAnIntactFileAloneAndRepairsABrokenOne) {
  TempDir dir;
  const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle});
  const std::string cacheFile = dir / "plugins-v1.json";
  scan(*makeBroker({folder}, cacheFile));
  std::string canonical;
  std::getline(std::ifstream(cacheFile), canonical);
  // Same content in another layout: spaced out, another version number.
  std::string other = "{ " + canonical.substr(1);
  other.replace(other.find("\"version\":1"), 11, "\"version\": 7");
  std::ofstream(cacheFile) << other << "\n";

  auto broker = makeBroker({folder}, cacheFile, kNoExe);
  ASSERT_TRUE(scan(*broker).reply["failures"].empty());
  std::string text;
  std::getline(std::ifstream(cacheFile), text);
  EXPECT_EQ(text, canonical) << "the first scan after loading writes our own form";

  const std::uint64_t before = inode(cacheFile);
  scan(*broker);
  EXPECT_EQ(inode(cacheFile), before);
  fs::remove(cacheFile);
  scan(*broker);
  std::getline(std::ifstream(cacheFile), text);
  EXPECT_EQ(text, canonical);
  for (const std::string& damage : {std::string("{\"modules\":"), std::string(), canonical + "x"}) {
    std::ofstream(cacheFile) << damage;
    scan(*broker);
    text.clear();
    std::getline(std::ifstream(cacheFile), text);
    EXPECT_EQ(text, canonical) << "after damage '" << damage << "'";
  }
}

TEST(Catalogue, AVst3PathNamingABundleScansThatBundle) {
  TempDir dir;
  const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle});
  const std::string bundle = folder + "/" + fixtures::kMultiClassBundle + ".vst3";
  const Json reply = scan(*makeBroker({bundle + "/"}, "")).reply;
  ASSERT_EQ(reply["plugins"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["plugins"][0]["path"], bundle);
}

// Brokers sharing one cache file, each with its own modules, so each finds
// the file holding another's catalogue and rewrites it on every scan: the
// file is whole after every scan of every broker.
TEST(Catalogue, BrokersScanningAtOnceLeaveAReadableCacheFile) {
  const std::vector<std::string> names = {fixtures::kMultiClassBundle, fixtures::kCategoriesBundle,
                                          fixtures::kNoAudioBundle, fixtures::kEffectsBundle};
  TempDir dir;
  const std::string cacheFile = dir / "plugins-v1.json";
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::unique_ptr<Broker>> brokers;
  for (const auto& n : names) {
    folders.push_back(std::make_unique<TempDir>());
    brokers.push_back(makeBroker({copyBundles(*folders.back(), {n})}, cacheFile));
  }
  std::atomic<int> unreadable{0};
  std::vector<std::thread> threads;
  for (auto& b : brokers) {
    threads.emplace_back([&, broker = b.get()] {
      for (int round = 0; round < 40; ++round) {
        scan(*broker);
        ScanCache file;
        readCacheFile(cacheFile, file);
        if (file.empty()) ++unreadable;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unreadable.load(), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

TEST(Catalogue, NoCacheFileMeansNothingIsReadOrWritten) {
  TempDir dir;
  const std::string folder = copyBundles(dir, {fixtures::kMultiClassBundle});
  auto broker = makeBroker({folder}, "");
  EXPECT_EQ(scan(*broker).reply["plugins"].size(), 2u);
  EXPECT_EQ(fs::directory_iterator(dir.path()) != fs::directory_iterator(), true);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "bundles");
}

// The fake scan child tells us through one FIFO that it runs, and waits on
// another until we let it end (without a report).
TEST(Catalogue, ASecondScanWhileOneRunsIsRefused) {
  TempDir dir;
  const std::string started = dir / "started", go = dir / "go", exe = dir / "fake-scanner";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::ofstream(exe) << "#!/bin/sh\necho up > " << started << "\nread line < " << go << "\nexit 0\n";
  fs::permissions(exe, fs::perms::owner_all);
  std::ofstream(dir / "module.so") << "";

  auto broker = makeBroker({dir / "module.so"}, dir / "plugins-v1.json", exe);
  Json firstReply;
  std::thread first([&] { firstReply = scan(*broker).reply; });
  {
    std::ifstream up(started);  // blocks until the child runs
    std::string line;
    std::getline(up, line);
    EXPECT_EQ(line, "up");
  }
  EXPECT_EQ(scan(*broker).reply, Json::parse(R"({"ok":false,"error":"A scan is already running.","code":"busy"})"));
  const Json during = broker->pluginList();
  EXPECT_EQ(during["scanning"], true);
  EXPECT_EQ(during["scannedAt"], 0) << "the catalogue changes only when the scan completes";
  std::ofstream(go) << "done\n";
  first.join();
  EXPECT_EQ(failuresByName(firstReply), (std::map<std::string, std::string>{{"module", "did not report"}}));
  EXPECT_EQ(broker->pluginList()["scanning"], false);
}

// Waits out the 20-second limit of one scan child. The hanging module is in
// the middle of the list, and the modules after it do not wait for it.
TEST(Catalogue, HangingModuleTimesOutAndIsRememberedUntilItChanges) {
  TempDir dir;
  const std::string folder =
      testing::linkTestBundles(dir, {fixtures::kHangOnLoadBundle, fixtures::kMultiClassBundle,
                                     fixtures::kCategoriesBundle, fixtures::kEffectsBundle, fixtures::kNoisyBundle});
  auto broker = makeBroker({folder}, dir / "plugins-v1.json");
  if (std::thread::hardware_concurrency() < 2) broker->setMaxScanChildren(2);  // one CPU: serial by default
  const auto start = std::chrono::steady_clock::now();
  const Scan s = scan(*broker);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(failuresByName(s.reply), (std::map<std::string, std::string>{{"KelpHangOnLoad", "timed out"}}));
  EXPECT_EQ(codesByName(s.reply), (std::map<std::string, std::string>{{"KelpHangOnLoad", "timeout"}}));
  ASSERT_EQ(s.progress.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LT(s.arrived[i], 15s) << "a good module waited for the hanging one: " << s.progress[i];
    EXPECT_NE(fs::path(s.progress[i]["path"].get<std::string>()).stem(), fixtures::kHangOnLoadBundle);
  }
  EXPECT_EQ(fs::path(s.progress[4]["path"].get<std::string>()).stem(), fixtures::kHangOnLoadBundle);
  EXPECT_GE(s.arrived[4], 20s);

  const auto again = std::chrono::steady_clock::now();
  const Scan second = scan(*broker);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 10s) << "answered from the cache, no child";
  EXPECT_EQ(second.reply["failures"], s.reply["failures"]);
}

std::vector<std::string> moduleList(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(folder + "/" + n + ".vst3");
  return out;
}

// The same modules scanned one at a time and eight at a time: the same list in
// the same order, the same failures and the same cache file.
TEST(Catalogue, AParallelScanGivesWhatASerialScanGives) {
  TempDir dir;
  const std::vector<std::string> names = {
      fixtures::kMultiClassBundle, fixtures::kNoAudioBundle, fixtures::kCrashOnLoadBundle, fixtures::kEntryFailsBundle,
      fixtures::kNoisyBundle,      fixtures::kEffectsBundle, fixtures::kCategoriesBundle};
  const std::string folder = testing::linkTestBundles(dir, names);
  auto serial = makeBroker({folder, "/usr/lib/vst3"}, dir / "serial.json");
  serial->setMaxScanChildren(1);
  auto parallel = makeBroker({folder, "/usr/lib/vst3"}, dir / "parallel.json");
  parallel->setMaxScanChildren(Broker::kMaxScanChildren);
  const Scan one = scan(*serial);
  const Scan many = scan(*parallel);
  ASSERT_EQ(one.reply["ok"], true) << one.reply;
  ASSERT_GT(one.reply["plugins"].size(), 17u) << one.reply["plugins"];  // zam's and ours
  EXPECT_EQ(many.reply["plugins"], one.reply["plugins"]);
  EXPECT_EQ(many.reply["failures"], one.reply["failures"]);
  EXPECT_EQ(failuresByName(many.reply).size(), 2u) << many.reply["failures"];

  std::vector<std::string> modules = moduleList(folder, names);
  for (const auto& zam : findVst3Bundles("/usr/lib/vst3")) modules.push_back(zam);
  expectProgressOver(one, modules);
  expectProgressOver(many, modules);

  auto read = [](const std::string& path) {
    std::string text;
    std::getline(std::ifstream(path), text);
    return text;
  };
  EXPECT_FALSE(read(dir / "serial.json").empty());
  EXPECT_EQ(read(dir / "parallel.json"), read(dir / "serial.json"));
}

// Nothing changed: no child (the executable does not exist), and the events
// reach the callback in one call, in module order.
TEST(Catalogue, AWarmScanSendsItsProgressInOneGo) {
  TempDir dir;
  const std::vector<std::string> names = {fixtures::kMultiClassBundle, fixtures::kCrashOnLoadBundle,
                                          fixtures::kNoisyBundle};
  const std::string folder = copyBundles(dir, names);
  const std::string cacheFile = dir / "plugins-v1.json";
  const Scan cold = scan(*makeBroker({folder}, cacheFile));
  auto warm = makeBroker({folder}, cacheFile, kNoExe);
  const Scan s = scan(*warm);
  EXPECT_EQ(s.batches, (std::vector<std::size_t>{3}));
  const std::vector<std::string> inOrder = findVst3Bundles(folder);
  expectProgressOver(s, inOrder);
  for (std::size_t i = 0; i < s.progress.size(); ++i) EXPECT_EQ(s.progress[i]["path"], inOrder[i]);
  EXPECT_EQ(s.reply["plugins"], cold.reply["plugins"]);
  EXPECT_EQ(s.reply["failures"], cold.reply["failures"]);

  // One module changed: the others are reported at once, before its child runs.
  const timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimes((folder + "/" + fixtures::kNoisyBundle + ".vst3").c_str(), later), 0);
  const Scan mixed = scan(*warm);
  EXPECT_EQ(mixed.batches, (std::vector<std::size_t>{2, 1}));
  ASSERT_EQ(mixed.progress.size(), 3u);
  EXPECT_EQ(fs::path(mixed.progress[2]["path"].get<std::string>()).stem(), fixtures::kNoisyBundle);
  EXPECT_EQ(failuresByName(mixed.reply)[fixtures::kNoisyBundle], kSpawnFailed);
}

// ---- the format table as the catalogue uses it

// A format made of plain functions over a test's own state, so that the
// catalogue's side of the table can be seen without a second real format.
// The rows of the fake format: read in the broker, or "in a child".
constexpr FormatFacts fakeFacts(std::string_view scanChildMode) {
  return {.name = "fake",
          .title = "Fake",
          .pathOption = "--fake-path",
          .pathNoun = "fake modules",
          .scanChildMode = scanChildMode,
          .stateTag = "fake",
          .optional = true,
          .built = true,
          .capabilities = {}};
}
constexpr FormatFacts kInProcessFacts = fakeFacts({});
constexpr FormatFacts kShellFacts = fakeFacts("-c");

struct FakeFormat {
  static inline std::vector<std::string> asked;  // what modulesAt was given, in order
  static inline std::string error;               // what scanInProcess reports
  static inline std::vector<PluginDescriptor> found;

  static std::vector<std::string> none() { return {}; }
  static std::vector<std::string> none(const std::string&) { return {}; }
  // Every path stands for two modules, the second shared by all of them.
  static std::vector<std::string> modulesAt(const std::string& path) {
    asked.push_back(path);
    return {path + "/a.fake", "/shared.fake"};
  }
  static std::uint64_t time(const std::string& path) { return path.size(); }
  static std::vector<PluginDescriptor> scan(const std::string& path, std::string& e) {
    e = error;
    std::vector<PluginDescriptor> out = found;
    for (auto& d : out) d.path = path;
    return out;
  }

  static PluginFormat inProcess() {
    return {.facts = &kInProcessFacts,
            .searchFolders = none,
            .findModules = none,
            .modulesAt = modulesAt,
            .moduleModifiedTime = time,
            .scanTimeoutMs = 0,
            .scanMemoryBytes = 0,
            .scanInChild = nullptr,
            .scanInProcess = scan,
            .validUid = nullptr,
            .create = nullptr};
  }
  // Scanned "in a child": the executable is a shell, its mode "-c" and the
  // module path the script, so a test says what the child does.
  static PluginFormat shellChild(std::int32_t timeoutMs) {
    PluginFormat f = inProcess();
    f.facts = &kShellFacts;
    f.scanTimeoutMs = timeoutMs;
    f.scanInProcess = nullptr;
    return f;
  }
};

PluginDescriptor fakePlugin(const std::string& uid) {
  PluginDescriptor d;
  d.format = "fake";
  d.uid = uid;
  d.name = "Fake " + uid;
  return d;
}

TEST(CatalogueFormats, ModulePathsFollowTheFormatsOwnRuleAndAreListedOnce) {
  FakeFormat::asked.clear();
  const PluginFormat f = FakeFormat::inProcess();
  EXPECT_EQ(collectModulePaths({"/sys/x.fake", "/shared.fake"}, {"/one", "/two"}, f),
            (std::vector<std::string>{"/sys/x.fake", "/shared.fake", "/one/a.fake", "/two/a.fake"}));
  EXPECT_EQ(FakeFormat::asked, (std::vector<std::string>{"/one", "/two"}));
  EXPECT_EQ(moduleModifiedTime("/abc", f), 4u);
}

TEST(CatalogueFormats, AModuleReadInProcessGivesItsPluginsOrItsError) {
  const PluginFormat f = FakeFormat::inProcess();
  struct Case {
    const char* name;
    std::vector<PluginDescriptor> found;
    std::string error;
    std::size_t plugins;
    std::string expected;
  } cases[] = {
      {"plug-ins", {fakePlugin("1"), fakePlugin("2")}, "", 2, ""},
      // Both count: a bundle's readable plug-ins, and why the others are missing.
      {"plug-ins beside an error", {fakePlugin("1")}, "one class was unreadable", 1, "one class was unreadable"},
      {"nothing, and why", {}, "not a bundle", 0, "not a bundle"},
      {"nothing, no error", {}, "", 0, ""},
  };
  for (const auto& c : cases) {
    FakeFormat::found = c.found;
    FakeFormat::error = c.error;
    std::vector<PluginDescriptor> plugins{fakePlugin("before")};
    EXPECT_EQ(scanModule(f, "/m.fake", kNoExe, plugins), c.expected) << c.name;
    ASSERT_EQ(plugins.size(), 1 + c.plugins) << c.name;
    EXPECT_EQ(plugins[0].uid, "before") << "appended, never replaced: " << c.name;
    for (std::size_t i = 1; i < plugins.size(); ++i) EXPECT_EQ(plugins[i].path, "/m.fake") << c.name;
  }
}

TEST(CatalogueFormats, AModuleScannedInAChildRunsTheFormatsModeUnderItsTimeOut) {
  // 60 = kind byte + 59 payload bytes.
  const std::string report =
      R"(printf '\074\000\000\000\001{"error":"","ok":true,"plugins":[{"format":"x","uid":"U"}]}')";
  std::vector<PluginDescriptor> plugins;
  EXPECT_EQ(scanModule(FakeFormat::shellChild(5000), report, "/bin/sh", plugins), "");
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].uid, "U");
  // A bundle partly read: its plug-ins and why the others are missing.
  plugins.clear();
  const std::string partly =
      R"(printf '\115\000\000\000\001{"error":"V: binary missing","ok":true,"plugins":[{"format":"x","uid":"U"}]}')";
  EXPECT_EQ(scanModule(FakeFormat::shellChild(5000), partly, "/bin/sh", plugins), "V: binary missing");
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].uid, "U");

  struct Case {
    std::string script;
    std::int32_t timeoutMs;
    const char* expected;
  } cases[] = {
      {R"(printf '\036\000\000\000\001{"ok":false,"error":"broken"}')", 5000, "broken"},
      {R"(printf '\015\000\000\000\001{"ok":false}')", 5000, "could not be read"},
      {R"(printf '\032\000\000\000\001{"ok":true,"plugins":[3]}')", 5000, "could not be read"},
      {"kill -SEGV $$", 5000, "crashed while loading"},
      {"exec sleep 30", 300, "timed out"},  // the format's own limit, not the VST3 one
  };
  for (const auto& c : cases) {
    plugins.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(scanModule(FakeFormat::shellChild(c.timeoutMs), c.script, "/bin/sh", plugins), c.expected) << c.script;
    EXPECT_TRUE(plugins.empty()) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.script;
  }
}

// The broker starts scan children by the modes of the table; the command line
// must know each one as a scan mode taking the module path.
TEST(CatalogueFormats, EveryScanChildModeIsOneTheCommandLineRuns) {
  for (const PluginFormat* f : pluginFormats()) {
    if (f->facts->scanChildMode.empty()) continue;
    const std::string mode(f->facts->scanChildMode);
    const char* argv[] = {"kelp-plugin-bridge", mode.c_str(), "/some/Module"};
    const CommandLine cl = parseCommandLine(3, argv, nullptr);
    EXPECT_NE(cl.action, CommandLine::Action::UsageError) << mode;
    EXPECT_NE(cl.action, CommandLine::Action::RunBroker) << mode;
    EXPECT_EQ(cl.scanPath, "/some/Module") << mode;
  }
}

}  // namespace
}  // namespace kelp::bridge
