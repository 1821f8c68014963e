/*
 * Checks how LV2 bundles are found on disk, dated, read into PluginDescriptors and offered through
 * the kLv2Format entry. Most tests build a small tree in a TempTree, from written files or from
 * copies of the fixture bundles, and compare whole result lists, so order counts as well as
 * content. Other scans read fixtures in place or plug-ins installed on the system. Results also
 * depend on HOME, LV2_PATH and the language variables, so tests that rely on these pin them with
 * ScopedEnv, which puts the old values back when its scope ends. The last tests tie the format's
 * entry to the same functions the earlier ones exercise.
 */
#include "plugins/lv2/lv2_discovery.h"
#include "plugins/lv2/lv2_format.h"
#include "plugins/lv2/lv2_world.h"

#include "fixtures/lv2/lv2_fixture_ids.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lilv/lilv.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = lv2fixtures;

const std::string kFixtures = KELP_TEST_LV2_DIR;
// Debian's multiarch folder of LV2 bundles on this machine.
const std::string kMultiarch = "/usr/lib/x86_64-linux-gnu/lv2";

// The path has no slash at its end. Tests add one themselves where they check that a scan drops it
// again.
std::string fixture(const char* bundle) { return kFixtures + "/" + bundle + ".lv2"; }

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // An empty string and nullopt are different requests: the first leaves the variable set but
  // empty, the second removes it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer getenv returns
    // may no longer hold it after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): these tests run no other thread
    } else {
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): these tests run no other thread
    }
  }
  // Scopes for the same variable may nest, since locals end in reverse order: an inner one
  // restores the outer one's value, then the outer one restores what the process began with.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as above
    } else {
      ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe): as above
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope, and could undo a
  // change made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  // Stays empty when the variable was not set at all, which tells the destructor to unset it
  // rather than leave it empty.
  std::optional<std::string> old_;
};

// A folder of its own for each object, removed with all it holds when the object goes. Paths
// handed to its methods are relative to root.
struct TempTree {
  fs::path root;
  TempTree() {
    // mkdtemp writes the unique name over the six X's in place, so it needs a writable buffer and
    // not a literal. It also creates the folder.
    std::string pattern = (fs::temp_directory_path() / "kelp-lv2-discovery-XXXXXX").string();
    root = mkdtemp(pattern.data());
  }
  ~TempTree() {
    // The overload with an error code does not throw when the file system refuses the removal; an
    // exception leaving a destructor would end the test process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string at(const std::string& relative) const { return (root / relative).string(); }
  void write(const std::string& relative, const std::string& text) const {
    // Missing parents are made on the way, so writing "manifest.lv2/manifest.ttl/nested" yields a
    // folder called manifest.ttl, which one test relies on.
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  }
  // A copy of one of our fixture bundles, under its own name.
  std::string copyOf(const char* bundle, const std::string& name) const {
    // The recursive option takes subfolders along too. A test can then spoil or re-date the copy
    // while the shared fixture stays as it was built.
    fs::copy(fixture(bundle), root / name, fs::copy_options::recursive);
    return at(name);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the first match only. It returns void because ASSERT_NE needs that, and a failed
// assertion leaves this function but not the test that called it.
void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = readFile(path);
  const std::size_t at = text.find(from);
  // Without this, a fixture whose text had changed would be scanned unspoilt, and the case would
  // no longer test what it names.
  ASSERT_NE(at, std::string::npos) << from << " in " << path;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::trunc) << text;
}

// Keeps the order of the scan, so comparing the result with a list checks the sorting too.
std::vector<std::string> uidsOf(const std::vector<PluginDescriptor>& found) {
  std::vector<std::string> uids;
  for (const auto& d : found) uids.push_back(d.uid);
  return uids;
}

// ---- where bundles are found

TEST(Lv2Discovery, SearchesLv2PathWhenSetElseTheSystemFolders) {
  const ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> lv2Path;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, {"/home/someone/.lv2", kMultiarch, "/usr/lib/lv2", "/usr/local/lib/lv2"}},
      {"", {"/home/someone/.lv2", kMultiarch, "/usr/lib/lv2", "/usr/local/lib/lv2"}},
      {"/opt/lv2", {"/opt/lv2"}},
      {"/a::/b/:~/mine:", {"/a", "/b/", "/home/someone/mine"}},
      {":", {}},
  };
  // An empty LV2_PATH counts as unset, but ":" does not: it is a list of two empty parts and gives
  // no folders. In "/a::/b/:~/mine:" the two empty parts are dropped, "/b/" keeps its slash and
  // "~" becomes HOME.
  for (const auto& c : cases) {
    const ScopedEnv path("LV2_PATH", c.lv2Path);
    EXPECT_EQ(lv2SearchFolders(), c.expected) << c.lv2Path.value_or("(unset)");
  }
  // With no HOME there is nothing to put for "~", so the user's folder is left out and the system
  // folders keep their order.
  const ScopedEnv noHome("HOME", std::nullopt);
  const ScopedEnv noPath("LV2_PATH", std::nullopt);
  EXPECT_EQ(lv2SearchFolders(), (std::vector<std::string>{kMultiarch, "/usr/lib/lv2", "/usr/local/lib/lv2"}));
}

// The default folders are those the system's own lilv searches, in its
// order: the list it was built with, read out of the library itself.
TEST(Lv2Discovery, DefaultFoldersAreTheSystemLilvs) {
  // dladdr tells which loaded file holds a given address; asking for one of lilv's own functions
  // gives the path of the library this test really runs with.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&lilv_world_new), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  std::ifstream library(info.dli_fname, std::ios::binary);
  // The extra parentheses round the first argument keep this from being parsed as the declaration
  // of a function.
  const std::string bytes((std::istreambuf_iterator<char>(library)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find("~/.lv2:");
  ASSERT_NE(at, std::string::npos) << info.dli_fname << " holds no default LV2 path";
  std::vector<std::string> lilvs;
  // The list is a C string inside the library, so it runs up to the next NUL byte. Text such as
  // "~/.lv2:/usr/lib/lv2" is then split at each colon into "~/.lv2" and "/usr/lib/lv2".
  std::stringstream list(bytes.substr(at, bytes.find('\0', at) - at));
  for (std::string part; std::getline(list, part, ':');)
    lilvs.push_back(part.starts_with("~/") ? "/home/someone" + part.substr(1) : part);

  // Must be the same folder that was put in place of "~" in the expected list above.
  const ScopedEnv home("HOME", "/home/someone");
  const ScopedEnv path("LV2_PATH", std::nullopt);
  EXPECT_EQ(lv2SearchFolders(), lilvs);
}

TEST(Lv2Discovery, ABundleIsAFolderWithAManifestWhateverItsName) {
  TempTree t;
  t.write("b.lv2/manifest.ttl", "");
  t.write("plain/manifest.ttl", "");                // no .lv2: still a bundle
  t.write("empty.lv2/other.ttl", "");               // no manifest: not one
  t.write("file.lv2", "");                          // a file: not one
  t.write("outer/inner.lv2/manifest.ttl", "");      // bundles are not nested
  t.write("manifest.lv2/manifest.ttl/nested", "");  // a folder named manifest.ttl is no manifest
  // A link to a bundle is listed under the link's own path, not its target's, so the same bundle
  // appears twice here.
  fs::create_directory_symlink(t.root / "b.lv2", t.root / "a-link.lv2");

  // Sorted by path, not in the order of creation: the link was made last and comes first.
  const std::vector<std::string> expected{t.at("a-link.lv2"), t.at("b.lv2"), t.at("plain")};
  EXPECT_EQ(findLv2Bundles(t.root.string()), expected);
  EXPECT_EQ(findLv2Bundles(t.root.string() + "//"), expected);
  EXPECT_TRUE(findLv2Bundles(t.at("missing")).empty());

  // lv2ModulesAt accepts either a folder of bundles or one bundle. A bundle answers with itself,
  // less any slashes at its end; another folder answers with the bundles directly inside it, which
  // is how outer/inner.lv2 is reached below though a search from the root does not see it.
  EXPECT_EQ(lv2ModulesAt(t.root.string()), expected);
  EXPECT_EQ(lv2ModulesAt(t.at("plain") + "//"), std::vector<std::string>{t.at("plain")});
  EXPECT_EQ(lv2ModulesAt(t.at("outer")), std::vector<std::string>{t.at("outer/inner.lv2")});
  EXPECT_TRUE(lv2ModulesAt(t.at("file.lv2")).empty());
  EXPECT_TRUE(lv2ModulesAt(t.at("empty.lv2")).empty());
  EXPECT_TRUE(lv2ModulesAt(t.at("missing")).empty());
}

TEST(Lv2Discovery, ABundlesTimeIsTheNewestOfItsFilesOneFolderDeep) {
  using namespace std::chrono_literals;
  TempTree t;
  const std::string bundle = t.copyOf(fx::kGainBundle, "Gain.lv2");
  t.write("Gain.lv2/presets/one.ttl", "");
  t.write("Gain.lv2/presets/deeper/far.ttl", "");
  // Starting a day back leaves room for the steps below, seven hours in all, to stay in the past.
  auto stamp = fs::file_time_type::clock::now() - 24h;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) fs::last_write_time(entry.path(), stamp);
  // The recursive iterator visits what is inside the folder but not the folder itself, which has
  // to be dated separately.
  fs::last_write_time(bundle, stamp);
  const std::uint64_t start = lv2ModuleModifiedTime(bundle);
  // Zero is the answer for a missing bundle, so a zero here would mean the files were not read at
  // all.
  ASSERT_GT(start, 0u);

  // A file edited in place leaves its folder's time alone: each one counts.
  std::uint64_t hours = 0;
  for (const char* file : {"gain.ttl", "manifest.ttl", "KelpLv2Gain.so", "presets", "presets/one.ttl"}) {
    // Each file in turn becomes the newest of all, so the result can only move if that very file
    // is looked at. Whole hours leave any fraction of a second unchanged, so the differences are
    // exact: gain.ttl gives start + 3600 and presets/one.ttl, the fifth, start + 18000.
    stamp += 1h;
    fs::last_write_time(t.at("Gain.lv2/" + std::string(file)), stamp);
    EXPECT_EQ(lv2ModuleModifiedTime(bundle), start + 3600 * ++hours) << file;
  }
  // Two folders down is not looked at; the folder itself is.
  fs::last_write_time(t.at("Gain.lv2/presets/deeper/far.ttl"), stamp + 1h);
  // far.ttl is now six hours after the start, yet the answer stays at five.
  EXPECT_EQ(lv2ModuleModifiedTime(bundle), start + 3600 * hours);
  fs::last_write_time(bundle, stamp + 2h);
  // The bundle's own folder was set two hours past the fifth step, so the result is start + 7 *
  // 3600, with or without a slash at the end.
  EXPECT_EQ(lv2ModuleModifiedTime(bundle + "/"), start + 3600 * (hours + 2));
  EXPECT_EQ(lv2ModuleModifiedTime(t.at("missing.lv2")), 0u);
}

// ---- categories and tags

TEST(Lv2Discovery, CategoryAndTagsComeFromTheCoreClasses) {
  const std::string core = "http://lv2plug.in/ns/lv2core#";
  struct Case {
    std::vector<std::string> classes;
    const char* category;
    std::vector<std::string> tags;
  } cases[] = {
      {{core + "Plugin"}, "effect", {}},
      {{}, "effect", {}},
      {{core + "Plugin", core + "InstrumentPlugin"}, "instrument", {"Instrument", "Generator"}},
      {{core + "AnalyserPlugin"}, "analyzer", {"Analyser", "Utility"}},
      {{core + "ReverbPlugin"}, "effect", {"Reverb"}},
      {{core + "ParaEQPlugin"}, "effect", {"Parametric EQ", "Equaliser", "Filter"}},
      // Both parents' chains, each label once, the plug-in's own classes first.
      {{core + "CompressorPlugin", core + "LimiterPlugin"}, "effect", {"Compressor", "Dynamics", "Limiter"}},
      // An instrument that is also an analyser is an instrument.
      {{core + "AnalyserPlugin", core + "InstrumentPlugin"},
       "instrument",
       {"Analyser", "Utility", "Instrument", "Generator"}},
      // Classes outside the core, or near misses of its names, are not known.
      {{"http://example.org/ns#ReverbPlugin", core + "Reverb", core + "reverbplugin"}, "effect", {}},
  };
  // Tags follow each class up through its parents. CompressorPlugin gives "Compressor" and
  // "Dynamics"; LimiterPlugin then adds "Limiter", and its own "Dynamics" is dropped as already
  // there. The plain Plugin class adds no tag.
  for (const auto& c : cases) {
    const std::string what = c.classes.empty() ? "(none)" : c.classes.back();
    EXPECT_EQ(lv2Category(c.classes), c.category) << what;
    EXPECT_EQ(lv2Tags(c.classes), c.tags) << what;
  }
}

// ---- reading bundles

// lilv chooses a name by the language of the environment.
struct EnglishNames : ::testing::Test {
  ScopedEnv lang{"LANG", "C"};
  // LC_ALL overrides LANG by the usual locale rules, so it is removed for LANG to decide. The test
  // framework builds a new fixture object for each test, so both variables return to their old
  // values in between.
  ScopedEnv all{"LC_ALL", std::nullopt};
};

using Lv2DiscoveryScan = EnglishNames;

TEST_F(Lv2DiscoveryScan, DescribesDebiansPlugins) {
  struct Case {
    const char* bundle;
    const char* uri;
    const char* name;
    const char* vendor;
    const char* category;
    std::uint32_t inputs;
    std::uint32_t outputs;
    bool hasEditor;
  } cases[] = {
      // No maintainer, and its project is described by another bundle.
      {"eg-amp.lv2", "http://lv2plug.in/plugins/eg-amp", "Simple Amplifier", "", "effect", 1, 1, false},
      {"mda.lv2", "http://drobilla.net/plugins/mda/JX10", "MDA JX10", "David Robillard", "instrument", 0, 2, false},
      {"DragonflyHallReverb.lv2", "https://github.com/michaelwillis/dragonfly-reverb", "Dragonfly Hall Reverb",
       "Michael Willis and Rob vd Berg", "effect", 2, 2, true},
      {"tuna.lv2", "http://gareus.org/oss/lv2/tuna#one", "x42 Instrument Tuner", "Robin Gareus", "analyzer", 1, 1,
       true},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/usr/lib/lv2/") + c.bundle;
    std::string error;
    const std::vector<PluginDescriptor> found = scanLv2Bundle(path, error);
    EXPECT_EQ(error, "") << c.bundle;
    // Looked up by URI because a bundle may hold many plug-ins; the one wanted need not be first.
    const auto it = std::find_if(found.begin(), found.end(), [&](const auto& d) { return d.uid == c.uri; });
    ASSERT_NE(it, found.end()) << c.uri << " in " << c.bundle << " (installed by scripts/install-deps.sh)";
    EXPECT_EQ(it->format, "lv2");
    EXPECT_EQ(it->path, path);
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->vendor, c.vendor);
    EXPECT_EQ(it->category, c.category) << c.uri;
    EXPECT_EQ(it->inputs, c.inputs) << c.uri;
    EXPECT_EQ(it->outputs, c.outputs) << c.uri;
    EXPECT_EQ(it->hasEditor, c.hasEditor) << c.uri;
    EXPECT_EQ(it->arch, "native");
    for (const auto& d : found) EXPECT_EQ(d.path, path) << d.uid;
  }
}

TEST_F(Lv2DiscoveryScan, DescribesOurPluginsWithEveryField) {
  std::string error;
  // Scanned with a slash at the end, while the descriptor must carry the path without it.
  const std::vector<PluginDescriptor> gain = scanLv2Bundle(fixture(fx::kGainBundle) + "/", error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(gain.size(), 1u);
  // Compared as a whole below, so a field not set here must come out of the scan at its default. A
  // new descriptor field that the scan fills has to be added here as well.
  PluginDescriptor expected;
  expected.format = "lv2";
  expected.uid = fx::kGainUri;
  expected.path = fixture(fx::kGainBundle);
  expected.name = fx::kGainName;
  expected.vendor = fx::kMaintainer;
  expected.version = fx::kGainVersion;
  expected.category = "effect";
  expected.tags = {"Amplifier", "Dynamics"};
  expected.hasEditor = false;
  expected.arch = "native";
  expected.inputs = 2;
  expected.outputs = 2;
  EXPECT_EQ(gain[0], expected);
  EXPECT_EQ(gain[0].toJson().dump(), expected.toJson().dump());

  // Two plug-ins in one bundle, in URI order; no version given, none said.
  error.clear();
  const std::vector<PluginDescriptor> crash = scanLv2Bundle(fixture(fx::kCrashBundle), error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(uidsOf(crash), (std::vector<std::string>{fx::kCrashOnInstantiateUri, fx::kCrashOnRunUri}));
  for (const auto& d : crash) {
    EXPECT_EQ(d.version, "") << d.uid;
    EXPECT_EQ(d.inputs, 2u) << d.uid;
    EXPECT_EQ(d.outputs, 2u) << d.uid;
  }
  EXPECT_EQ(crash[1].tags, std::vector<std::string>{"Utility"});

  // A required feature nobody offers is the instance's business, not the
  // scan's: the plug-in is listed.
  error.clear();
  const std::vector<PluginDescriptor> needs = scanLv2Bundle(fixture(fx::kNeedsFeatureBundle), error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(uidsOf(needs), std::vector<std::string>{fx::kNeedsFeatureUri});
}

// The scan reads a dynamic manifest's bundle without running its code: the
// generator's marker is never written and its plug-in never listed. A world
// that does run dynamic manifests (lilv's default) shows the fixture works.
TEST_F(Lv2DiscoveryScan, NeverRunsADynamicManifest) {
  TempTree t;
  const std::string marker = t.at("marker");
  const ScopedEnv env(fx::kDynManifestMarkerVariable, marker);

  std::string error;
  // This scan and the check for the marker have to come before the world below, which writes that
  // same marker when it runs the generator.
  const std::vector<PluginDescriptor> found = scanLv2Bundle(fixture(fx::kDynManifestBundle), error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(uidsOf(found), std::vector<std::string>{fx::kDynManifestStaticUri});
  // at() throws on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ(found.at(0).inputs, 1u);
  EXPECT_FALSE(fs::exists(marker));

  LilvWorld* running = lilv_world_new();
  // lilv wants a bundle's URI to end in a slash, since relative names in its manifest are resolved
  // against it.
  const std::string bundleUri = "file://" + fixture(fx::kDynManifestBundle) + "/";
  LilvNode* bundle = lilv_new_uri(running, bundleUri.c_str());
  lilv_world_load_bundle(running, bundle);
  LilvNode* dynamic = lilv_new_uri(running, fx::kDynamicOnlyUri);
  EXPECT_NE(lilv_plugins_get_by_uri(lilv_world_get_all_plugins(running), dynamic), nullptr);
  // Nodes are freed before the world they were made from.
  lilv_node_free(dynamic);
  lilv_node_free(bundle);
  lilv_world_free(running);
  EXPECT_TRUE(fs::exists(marker)) << "the fixture's generator did not run where it should";
}

// A bundle of our own making: the gain's binary (by its absolute URI), a
// side-chain input, a maker named only by the project, a minor version alone.
TEST_F(Lv2DiscoveryScan, CountsMainPortsAndTakesTheProjectsNameAndMinorVersion) {
  TempTree t;
  // The made bundle has no library of its own, and a plug-in whose binary is missing would be
  // refused. An absolute URI lets it borrow one that exists.
  const std::string binary = "file://" + fixture(fx::kGainBundle) + "/" + fx::kGainBundle + ".so";
  t.write("made.lv2/manifest.ttl",
          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
          "<urn:kelp:test:made> a lv2:Plugin ; lv2:binary <" +
              binary + "> ; rdfs:seeAlso <made.ttl> .\n");
  // Of the five ports, "l" and "r" count as inputs and "out" as the output. "sc" is audio but
  // marked as a side chain, and "cv" is not an audio port, so the result is 2 in and 1 out.
  t.write("made.lv2/made.ttl",
          "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
          "<urn:kelp:test:project> doap:name \"Kelp Project\" .\n"
          "<urn:kelp:test:made> a lv2:Plugin , lv2:DelayPlugin ; doap:name \"Made\" ;\n"
          "  lv2:project <urn:kelp:test:project> ; lv2:minorVersion 3 ;\n"
          "  lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"l\" ; lv2:name \"L\" ] ,\n"
          "    [ a lv2:AudioPort , lv2:InputPort ; lv2:index 1 ; lv2:symbol \"r\" ; lv2:name \"R\" ] ,\n"
          "    [ a lv2:AudioPort , lv2:InputPort ; lv2:index 2 ; lv2:symbol \"sc\" ; lv2:name \"SC\" ;\n"
          "      lv2:portProperty lv2:isSideChain ] ,\n"
          "    [ a lv2:CVPort , lv2:InputPort ; lv2:index 3 ; lv2:symbol \"cv\" ; lv2:name \"CV\" ] ,\n"
          "    [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 4 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n");
  std::string error;
  const std::vector<PluginDescriptor> found = scanLv2Bundle(t.at("made.lv2"), error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Made");
  // The plug-in names no maintainer, so the vendor falls back to the doap:name of its lv2:project.
  EXPECT_EQ(found[0].vendor, "Kelp Project");
  // Only the minor version is given; the missing micro version counts as 0.
  EXPECT_EQ(found[0].version, "3.0");
  EXPECT_EQ(found[0].tags, std::vector<std::string>{"Delay"});
  EXPECT_EQ(found[0].inputs, 2u);
  EXPECT_EQ(found[0].outputs, 1u);
}

TEST_F(Lv2DiscoveryScan, WhatWillNotReadIsAFailureAndTheRestIsListed) {
  TempTree t;
  // Each copy of a fixture spoilt in one way.
  struct Case {
    const char* name;
    const char* bundle;
    const char* file;  // in the copy; empty to remove the binary
    const char* from;
    const char* to;
    std::vector<std::string> listed;
    // A failure that can be pinned on one plug-in begins with its URI. A manifest that cannot be
    // read gives no URIs, so its message speaks of the manifest alone.
    std::string error;
  } cases[] = {
      {"broken data",
       fx::kGainBundle,
       "gain.ttl",
       "lv2:index 3 ;",
       "lv2:index 3 ; ]] oops",
       {},
       std::string(fx::kGainUri) + ": could not be read"},
      {"broken manifest",
       fx::kGainBundle,
       "manifest.ttl",
       "rdfs:seeAlso",
       "rdfs:seeAlso <x> ]]",
       {},
       "its manifest could not be read"},
      {"binary missing", fx::kGainBundle, "", "", "", {}, std::string(fx::kGainUri) + ": binary missing"},
      {"one of two without its binary",
       fx::kCrashBundle,
       "manifest.ttl",
       "<https://fixtures.kelp.invalid/lv2/crash-on-instantiate>\n\ta lv2:Plugin ;\n\tlv2:binary <KelpLv2Crash.so>",
       "<https://fixtures.kelp.invalid/lv2/crash-on-instantiate>\n\ta lv2:Plugin ;\n\tlv2:binary <Gone.so>",
       {fx::kCrashOnRunUri},
       std::string(fx::kCrashOnInstantiateUri) + ": binary missing"},
      {"no name",
       fx::kCrashBundle,
       "crash.ttl",
       "doap:name \"Kelp LV2 Crash On Run\" ;",
       "",
       {fx::kCrashOnInstantiateUri},
       std::string(fx::kCrashOnRunUri) + ": could not be read"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered names, case0.lv2 to case4.lv2, keep each copy in a fresh folder, away from what an
    // earlier case spoilt.
    const std::string copy = t.copyOf(c.bundle, "case" + std::to_string(n++) + ".lv2");
    if (*c.file) {
      replaceIn(copy + "/" + c.file, c.from, c.to);
    } else {
      fs::remove(copy + "/" + c.bundle + ".so");
    }
    std::string error;
    const std::vector<PluginDescriptor> found = scanLv2Bundle(copy, error);
    // Both are checked each time, because a scan may fail for one plug-in and still list its
    // neighbour: with Gone.so in place of one binary, the other crash plug-in is still found.
    EXPECT_EQ(uidsOf(found), c.listed) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }

  std::string error;
  EXPECT_TRUE(scanLv2Bundle(t.at("missing.lv2"), error).empty());
  EXPECT_EQ(error, "not an LV2 bundle");
}

// ---- the format's entry

// Its data can crash, hang or fill the reader: each bundle is read in a scan
// child, under the scan's time-out and a cap on its memory.
TEST(Lv2Format, ReadsEachBundleInAScanChildThroughTheseRules) {
  EXPECT_EQ(kLv2Format.facts->name, "lv2");
  EXPECT_EQ(kLv2Format.facts->scanChildMode, "--scan-lv2");
  EXPECT_EQ(kLv2Format.scanTimeoutMs, 20000);
  // One shifted left by 30 is 1073741824 bytes, or 1 GiB.
  EXPECT_EQ(kLv2Format.scanMemoryBytes, std::uint64_t{1} << 30);
  // With no in-process function set, the entry offers only the child's way of reading a bundle.
  EXPECT_EQ(kLv2Format.scanInProcess, nullptr);
  ASSERT_NE(kLv2Format.scanInChild, nullptr);
  std::string error;
  std::shared_ptr<void> loaded;
  const std::vector<PluginDescriptor> found = kLv2Format.scanInChild(fixture(fx::kCrashBundle), error, loaded);
  std::string direct;
  // Also fills direct, which the comparison of the two errors below needs, so it has to stay ahead
  // of it.
  EXPECT_EQ(found, scanLv2Bundle(fixture(fx::kCrashBundle), direct));
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(error, direct);
  // Compares the function pointers themselves, so what the tests above show of these functions
  // holds for the format's entry too.
  EXPECT_EQ(kLv2Format.searchFolders, &lv2SearchFolders);
  EXPECT_EQ(kLv2Format.findModules, &findLv2Bundles);
  EXPECT_EQ(kLv2Format.modulesAt, &lv2ModulesAt);
  EXPECT_EQ(kLv2Format.moduleModifiedTime, &lv2ModuleModifiedTime);
}

// The catalogue's system modules for LV2: the bundles of each search folder,
// folder by folder.
TEST(Lv2Format, SystemModulesAreTheBundlesOfEachSearchFolderInTurn) {
  TempTree t;
  t.write("one/z.lv2/manifest.ttl", "");
  t.write("one/a.lv2/manifest.ttl", "");
  t.write("two/m/manifest.ttl", "");
  // The folders are given out of alphabetical order, with one that does not exist between them.
  const ScopedEnv path("LV2_PATH", t.at("two") + ":" + t.at("missing") + ":" + t.at("one"));
  // The order of LV2_PATH wins between folders, so two/m comes first; within "one" the bundles are
  // sorted, a.lv2 before z.lv2 though z was written first. The missing folder adds nothing and
  // stops nothing.
  EXPECT_EQ(systemModules(kLv2Format), (std::vector<std::string>{t.at("two/m"), t.at("one/a.lv2"), t.at("one/z.lv2")}));
}

}  // namespace
}  // namespace kelp::bridge
