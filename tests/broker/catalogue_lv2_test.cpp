// The catalogue with LV2 bundles beside VST3 modules: what a scan lists, what
// the cache keeps of them and when a bundle is read again.

// Only a build that hosts LV2 has the bundles (and these tests).
#ifdef KELP_TEST_LV2_DIR

#include "broker/broker.h"
#include "broker/cache_file.h"
#include "broker/scan_cache.h"

#include "bridge_client.h"
#include "broker_process.h"
#include "fixtures/fixture_ids.h"
#include "fixtures/lv2/hostile_bundles.h"
#include "fixtures/lv2/lv2_fixture_ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = lv2fixtures;
using testing::TempDir;
using namespace std::chrono_literals;

// Copies of our LV2 bundles in a folder of the test's own, so that a test
// may change their files and times.
std::string copyLv2Bundles(const TempDir& dir) {
  const std::string folder = dir / "lv2";
  fs::create_directories(folder);
  for (const char* b : fx::kAllBundles)
    fs::copy(std::string(KELP_TEST_LV2_DIR) + "/" + b + ".lv2", folder + "/" + b + ".lv2", fs::copy_options::recursive);
  return folder;
}

std::unique_ptr<Broker> makeBroker(std::vector<std::string> lv2Paths, std::string cacheFile,
                                   std::vector<std::string> vst3Paths = {}, std::string executable = KELP_BRIDGE_EXE) {
  BrokerOptions o;
  o.executable = std::move(executable);
  o.scanSystemPlugins = false;
  o.formatPaths["lv2"] = std::move(lv2Paths);
  o.formatPaths["vst3"] = std::move(vst3Paths);
  auto broker = std::make_unique<Broker>(o, std::move(cacheFile));
  broker->loadCache();
  return broker;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only Json's noexcept default constructor, whose throw is unreachable
struct Scan {
  Json reply;
  std::vector<std::string> progress;  // the paths of the events, in order
};

Scan scan(Broker& broker) {
  Scan s;
  s.reply = broker.scan(false, [&](std::vector<Json> events) {
    for (const Json& e : events) s.progress.push_back(e["path"]);
  });
  return s;
}

// uid -> name of every plug-in listed, and the format of each in list order.
std::map<std::string, std::string> names(const Json& reply) {
  std::map<std::string, std::string> out;
  for (const auto& p : reply["plugins"]) out[p["uid"]] = p["name"];
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Renames a plug-in in its data file and puts the file's time back, so that
// only a scan that reads the file again can show the new name.
void renameUnseen(const std::string& file, const std::string& from, const std::string& to) {
  const auto time = fs::last_write_time(file);
  std::string text = readFile(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc) << text;
  fs::last_write_time(file, time);
}

const std::map<std::string, std::string> kFixtureNames = {
    {fx::kGainUri, fx::kGainName},
    {fx::kCrashOnRunUri, fx::kCrashOnRunName},
    {fx::kCrashOnInstantiateUri, fx::kCrashOnInstantiateName},
    {fx::kNeedsFeatureUri, fx::kNeedsFeatureName},
    {fx::kNeedsActivateUri, fx::kNeedsActivateName},
    {fx::kLoadOnceUri, fx::kLoadOnceName},
    {fx::kDynManifestStaticUri, fx::kDynManifestStaticName},
    {fx::kRateUri, fx::kRateName},
    {fx::kOnceUri, fx::kOnceName},
};

TEST(CatalogueLv2, ListsTheBundlesAfterTheVst3ModulesAndRereadsOnlyATouchedOne) {
  TempDir dir;
  const std::string folder = copyLv2Bundles(dir);
  const std::string vst3 = testing::linkTestBundles(dir, {fixtures::kEffectsBundle});
  auto broker = makeBroker({folder}, dir / "plugins-v1.json", {vst3});

  const Scan cold = scan(*broker);
  ASSERT_EQ(cold.reply["ok"], true);
  EXPECT_EQ(cold.reply["failures"], Json::array());
  std::map<std::string, std::string> expected = kFixtureNames;
  std::vector<std::string> formats;
  for (const auto& p : cold.reply["plugins"]) {
    formats.push_back(p["format"]);
    if (p["format"] == "vst3") expected[p["uid"]] = p["name"];
  }
  EXPECT_EQ(names(cold.reply), expected);
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.front(), "vst3");
  EXPECT_TRUE(std::is_sorted(formats.begin(), formats.end(), [](const std::string& a, const std::string& b) {
    return a == "vst3" && b == "lv2";
  })) << "VST3 modules first, then LV2 bundles";
  EXPECT_EQ(cold.progress.size(), 1 + std::size(fx::kAllBundles));

  // Data changed behind unchanged times: the cache answers.
  const std::string gainData = folder + "/" + fx::kGainBundle + ".lv2/gain.ttl";
  const std::string crashData = folder + "/" + fx::kCrashBundle + ".lv2/crash.ttl";
  renameUnseen(gainData, "\"Kelp LV2 Gain\"", "\"Kelp LV2 Gain Renamed\"");
  renameUnseen(crashData, "\"Kelp LV2 Crash On Run\"", "\"Kelp LV2 Crash Renamed\"");
  EXPECT_EQ(names(scan(*broker).reply), expected);

  // Touching one data file rereads that bundle alone.
  fs::last_write_time(gainData, fs::last_write_time(gainData) + 1h);
  expected[fx::kGainUri] = "Kelp LV2 Gain Renamed";
  EXPECT_EQ(names(scan(*broker).reply), expected);

  // A new broker on the same cache file answers from it too, starting no
  // scan child (it has none to start).
  auto later = makeBroker({folder}, dir / "plugins-v1.json", {vst3}, dir / "no-such-bridge");
  const Scan warm = scan(*later);
  EXPECT_EQ(names(warm.reply), expected);
  EXPECT_EQ(warm.reply["failures"], Json::array());
}

TEST(CatalogueLv2, TheCacheKeysBundlesByPathWithTheirCountsAndKeepsWhatAScanDidNotMeet) {
  TempDir dir;
  const std::string folder = copyLv2Bundles(dir);
  const std::string cacheFile = dir / "plugins-v1.json";
  scan(*makeBroker({folder}, cacheFile));

  ScanCache cache;
  ASSERT_TRUE(parseScanCache(readFile(cacheFile), cache));
  const std::string gain = folder + "/" + fx::kGainBundle + ".lv2";
  ASSERT_EQ(cache.count(gain), 1u);
  ASSERT_EQ(cache[gain].plugins.size(), 1u);
  EXPECT_EQ(cache[gain].plugins[0].format, "lv2");
  EXPECT_EQ(cache[gain].plugins[0].inputs, 2u);
  EXPECT_EQ(cache[gain].plugins[0].outputs, 2u);
  for (const auto& [path, entry] : cache)
    for (const auto& d : entry.plugins) EXPECT_TRUE(d.inputs && d.outputs) << d.uid << ": rescanned each time";

  // A bridge that does not scan these bundles (an older one knows no LV2)
  // looks up only its own modules, lists none of them and writes their
  // entries back unchanged.
  const std::string vst3 = testing::linkTestBundles(dir, {fixtures::kEffectsBundle});
  const Scan other = scan(*makeBroker({}, cacheFile, {vst3}));
  for (const auto& p : other.reply["plugins"]) EXPECT_EQ(p["format"], "vst3") << p["uid"];
  ScanCache after;
  ASSERT_TRUE(parseScanCache(readFile(cacheFile), after));
  for (const auto& [path, entry] : cache) {
    ASSERT_EQ(after.count(path), 1u) << path;
    EXPECT_EQ(after[path].plugins, entry.plugins) << path;
    EXPECT_EQ(after[path].mtime, entry.mtime) << path;
  }
  EXPECT_EQ(after.size(), cache.size() + 1);
}

TEST(CatalogueLv2, ABundleThatPartlyReadsListsTheRestBesideItsFailureUntilItChanges) {
  TempDir dir;
  const std::string folder = copyLv2Bundles(dir);
  const std::string crash = folder + "/" + fx::kCrashBundle + ".lv2";
  // The data file's one plug-in loses its name; the other still reads.
  {
    std::string text = readFile(crash + "/crash.ttl");
    const std::string name = "doap:name \"Kelp LV2 Crash On Run\" ;";
    text.replace(text.find(name), name.size(), "");
    std::ofstream(crash + "/crash.ttl", std::ios::trunc) << text;
  }
  auto broker = makeBroker({folder}, dir / "plugins-v1.json");
  const Json failures = Json::array({{{"error", std::string(fx::kCrashOnRunUri) + ": could not be read"},
                                      {"path", crash},
                                      {"code", "plugin-error"}}});
  for (int i = 0; i < 2; ++i) {  // the second from the cache
    const Scan s = scan(*broker);
    EXPECT_EQ(s.reply["failures"], failures) << i;
    std::map<std::string, std::string> expected = kFixtureNames;
    expected.erase(fx::kCrashOnRunUri);
    EXPECT_EQ(names(s.reply), expected) << i;
  }
}

// The real bridge, as a client sees it: a scan of --lv2-path alone lists our
// bundles; an LV2 path that is no bundle and holds none lists nothing.
TEST(CatalogueLv2, TheBridgeScansTheLv2PathsItIsGiven) {
  TempDir dir;
  const std::string folder = copyLv2Bundles(dir);
  testing::RunningBroker broker(dir / "cache", {"--lv2-path", folder, "--lv2-path", dir / "nothing-here"});
  testing::BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  std::vector<Json> events;
  const Json reply = client.call({{"cmd", "scan"}}, &events, 60s);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(names(reply), kFixtureNames);
  for (const auto& p : reply["plugins"]) {
    EXPECT_EQ(p["format"], "lv2");
    EXPECT_EQ(fs::path(p["path"].get<std::string>()).parent_path(), fs::path(folder)) << p["uid"];
  }
  EXPECT_EQ(reply["failures"], Json::array());
  std::size_t progress = 0;
  for (const auto& e : events) progress += e.value("event", "") == "scanProgress";
  EXPECT_EQ(progress, std::size(fx::kAllBundles));
}

// Bundles whose files would crash the reader, hang it or fill its memory
// lie beside ours: each is a failure of its own with its reason, ours are
// listed, and the bridge lives on to scan again.
TEST(CatalogueLv2, HostileBundlesAreEachAFailureAndTheScanCompletesAndRepeats) {
  TempDir dir;
  const std::string folder = copyLv2Bundles(dir);
  std::map<std::string, std::string> expected;
  for (const fx::HostileBundle& b : fx::writeHostileBundles(folder)) expected[b.path] = b.error;
  testing::RunningBroker broker(dir / "cache", {"--lv2-path", folder});
  testing::BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  for (const bool force : {false, true, false}) {  // cold, forced, from the cache
    const Json reply = client.call({{"cmd", "scan"}, {"force", force}}, nullptr, 60s);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(names(reply), kFixtureNames) << force;
    std::map<std::string, std::string> failures;
    for (const auto& f : reply["failures"]) failures[f["path"]] = f["error"];
    EXPECT_EQ(failures, expected) << force;
  }
  EXPECT_EQ(client.call({{"cmd", "list"}})["failures"].size(), expected.size());
  EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
}  // namespace kelp::bridge

#endif  // KELP_TEST_LV2_DIR
