/*
 * Checks how VST3 modules are found on disk, loaded and turned into PluginDescriptor values. An
 * in-process fake factory feeds vst3Descriptors with exact class records, so filtering, fallbacks
 * and text limits can be tested without a module file. Other tests hand real paths to
 * scanVst3Module: installed modules, fixture bundles and paths that hold no module. The last ones
 * build temporary folders and change HOME to check the folder walk and the search order. Fake
 * classes are tied to their expected descriptors by idFor, which derives an id from a class's
 * place in the factory. Some tests need a fixed set of modules in /usr/lib/vst3.
 */
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_format.h"

#include "fixtures/fixture_ids.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
using namespace Steinberg;

// One class as a fake factory declares it.
struct FakeClass {
  // The tests fill these fields by position in braces, so their order is part of the contract: a
  // new field belongs at the end, with a default.
  std::string category = {};
  std::string name = {};
  std::string subCategories = {};
  std::string vendor = {};
  std::string version = {};
  std::u16string unicodeName = {};  // used instead of name by getClassInfoUnicode when set
  bool readable = true;
  bool component = false;  // createInstance gives a component whose initialize fails
};

// The reference count of a fake object that is Self and implements Interface;
// it starts at 1, the reference its maker hands on.
template <class Self, class Interface>
class Counted : public Interface {
 public:
  uint32 PLUGIN_API addRef() override { return ++refs_; }
  uint32 PLUGIN_API release() override {
    if (--refs_ == 0) {
      // Deleting through Self runs the full destructor; the SDK interfaces declare no virtual one,
      // so deleting through Interface would not. Self must therefore be the most derived type,
      // which is why both users are final.
      delete static_cast<Self*>(this);
      return 0;
    }
    return refs_;
  }

 private:
  // A plain integer, not an atomic one, so a fake object must stay on one thread.
  uint32 refs_ = 1;
};

// A component that refuses to initialise; its buses must never be asked for.
class RefusingComponent final : public Counted<RefusingComponent, Vst::IComponent> {
 public:
  // Refuses even FUnknown. The component is still reachable because createInstance hands out the
  // IComponent pointer directly instead of going through a query.
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  tresult PLUGIN_API initialize(FUnknown*) override { return kResultFalse; }
  tresult PLUGIN_API terminate() override { return kResultOk; }
  tresult PLUGIN_API getControllerClassId(TUID) override { return kNotImplemented; }
  tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kNotImplemented; }
  int32 PLUGIN_API getBusCount(Vst::MediaType, Vst::BusDirection) override {
    // ADD_FAILURE marks the test as failed but lets it run on, so a valid count still has to be
    // returned.
    ADD_FAILURE() << "buses asked of a component that did not initialise";
    return 0;
  }
  tresult PLUGIN_API getBusInfo(Vst::MediaType, Vst::BusDirection, int32, Vst::BusInfo&) override {
    return kNotImplemented;
  }
  tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
  tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kNotImplemented; }
  tresult PLUGIN_API setActive(TBool) override { return kNotImplemented; }
  tresult PLUGIN_API setState(IBStream*) override { return kNotImplemented; }
  tresult PLUGIN_API getState(IBStream*) override { return kNotImplemented; }
};

// Gives each fake class a distinct id from its index. The sum is cut to a byte, so it wraps: index
// 0 starts F0, F1, F2, while index 4 starts F4, F5 and passes from FF to 00 at i = 12. Ids can
// thus hold zero bytes and must not be handled as C strings.
Vst3Uid idFor(std::size_t index) {
  Vst3Uid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 + index + i);
  return id;
}

// Copies text into a fixed field without a terminator when it fills the field.
template <class Char, std::size_t N, class Text>
void fill(Char (&field)[N], const Text& text) {
  // Clearing first is what terminates a shorter text. sizeof counts bytes while N counts
  // characters, which differ for the 16-bit fields of PClassInfoW.
  std::memset(field, 0, sizeof field);
  // Text beyond the field is dropped: 72 characters put into a 64-character name leave the first
  // 64 and no terminator, so a reader has to stop at the field's end by itself.
  for (std::size_t i = 0; i < N && i < text.size(); ++i) field[i] = static_cast<Char>(text[i]);
}

// An in-process factory of the newest (3), middle (2) or oldest (1) generation,
// so the class-info reading and the descriptor rules can be checked exactly.
class FakeFactory final : public Counted<FakeFactory, IPluginFactory3> {
 public:
  // The generation only limits what queryInterface admits to; the object has the methods of all
  // three interfaces whatever its value.
  FakeFactory(int generation, std::string vendor, std::vector<FakeClass> classes)
      : generation_(generation), vendor_(std::move(vendor)), classes_(std::move(classes)) {}

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // A generation 2 factory answers for IPluginFactory and IPluginFactory2 but denies
    // IPluginFactory3, so a caller that asks properly falls back to getClassInfo2. Generation 1
    // leaves it only getClassInfo.
    const bool known = FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
                       FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
                       (generation_ >= 2 && FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid)) ||
                       (generation_ >= 3 && FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid));
    *obj = known ? static_cast<IPluginFactory3*>(this) : nullptr;
    if (!known) return kNoInterface;
    // A successful query hands out a new reference that the caller must release; a refused one
    // returned above without counting.
    addRef();
    return kResultOk;
  }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    // Only the vendor is written; the descriptor rules tested here use it when a class names none
    // of its own.
    fill(info->vendor, vendor_);
    return kResultOk;
  }
  int32 PLUGIN_API countClasses() override { return static_cast<int32>(classes_.size()); }
  // The oldest record has no room for sub-categories, vendor or version, so whatever the fake
  // class declares for them is lost on this path.
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    // An unreadable class fails here yet still counts in countClasses, so the classes after it
    // keep their index and id.
    const FakeClass* c = at(index);
    if (!c) return kResultFalse;
    vst3UidToTuid(idFor(index), info->cid);
    info->cardinality = PClassInfo::kManyInstances;
    fill(info->category, c->category);
    fill(info->name, c->name);
    return kResultOk;
  }
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    const FakeClass* c = at(index);
    if (!c) return kResultFalse;
    vst3UidToTuid(idFor(index), info->cid);
    fill(info->category, c->category);
    fill(info->name, c->name);
    fill(info->subCategories, c->subCategories);
    fill(info->vendor, c->vendor);
    fill(info->version, c->version);
    return kResultOk;
  }
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    const FakeClass* c = at(index);
    if (!c) return kResultFalse;
    vst3UidToTuid(idFor(index), info->cid);
    fill(info->category, c->category);
    // With no Unicode name set, the plain name is widened character by character, which is right
    // only for ASCII text.
    if (c->unicodeName.empty())
      fill(info->name, c->name);
    else
      fill(info->name, c->unicodeName);
    fill(info->subCategories, c->subCategories);
    fill(info->vendor, c->vendor);
    fill(info->version, c->version);
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    for (std::size_t i = 0; i < classes_.size(); ++i) {
      TUID id;
      vst3UidToTuid(idFor(i), id);
      // Ids are compared over their full length with memcmp because they may contain zero bytes. A
      // class without the component flag never matches, so its creation ends in kNoInterface.
      if (classes_[i].component && std::memcmp(id, cid, sizeof id) == 0 &&
          FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid)) {
        *obj = static_cast<Vst::IComponent*>(new RefusingComponent);
        // The new component starts with a count of 1, and that reference passes to the caller,
        // whose release deletes it.
        return kResultOk;
      }
    }
    return kNoInterface;
  }
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

 private:
  const FakeClass* at(int32 index) const {
    // The negative test must come first: cast to size_t, -1 would become a huge number, and the
    // later readable lookup relies on both range checks having passed.
    if (index < 0 || static_cast<std::size_t>(index) >= classes_.size() || !classes_[index].readable) return nullptr;
    return &classes_[index];
  }

  int generation_;
  std::string vendor_;
  std::vector<FakeClass> classes_;
};

Vst3Factory fakeFactory(int generation, const std::string& vendor, std::vector<FakeClass> classes) {
  // owned takes over the reference the factory was born with instead of adding one, so the fake is
  // deleted when the last holder lets go.
  return Vst3Factory(owned(static_cast<IPluginFactory*>(new FakeFactory(generation, vendor, std::move(classes)))));
}

// Index is the class's place in the factory, not in the resulting list, since skipped classes
// still use up ids. The path is fixed, so tests must pass the same "/m/Fake.vst3" to
// vst3Descriptors.
PluginDescriptor expected(std::size_t index, const std::string& name, const std::string& vendor,
                          const std::string& version, const std::string& category, std::vector<std::string> tags) {
  // The fake factory creates no component, so the channel counts stay unknown.
  return PluginDescriptor{"vst3",         vst3UidToString(idFor(index)),
                          "/m/Fake.vst3", name,
                          vendor,         version,
                          category,       std::move(tags),
                          true,           "native",
                          std::nullopt,   std::nullopt};
}

TEST(Vst3Discovery, CategoryFollowsTheFirstMatchingSubCategoryWord) {
  // The rows pin a precedence between words rather than their position: Instrument wins over
  // Analyzer, which wins over Fx. So "Analyzer|Instrument" is an instrument and "Fx|Analyzer" an
  // analyzer, although another word comes first. Matching is case-sensitive, which sends
  // "fx|instrument" to other.
  const std::pair<std::string, std::string> cases[] = {
      {"Fx|Instrument|Synth", "instrument"},
      {"Fx|Analyzer", "analyzer"},
      {"Fx|EQ", "effect"},
      {"Spatial", "other"},
      {"", "other"},
      {"Analyzer|Instrument", "instrument"},
      {"Analyzer|Fx", "analyzer"},
      {"fx|instrument", "other"},
      {"Spatial|Fx", "effect"},
      {"Instrument|Sampler", "instrument"},
  };
  for (const auto& [joined, category] : cases) EXPECT_EQ(vst3Category(joined), category) << joined;
}

TEST(Vst3Discovery, DescribesOnlyAudioClassesInFactoryOrder) {
  // Of the eight classes, 1 is a controller, 2 has a trailing blank in its category, 3 has the
  // wrong case and 5 cannot be read, so 0, 4, 6 and 7 remain. The category must match exactly.
  const Vst3Factory factory =
      fakeFactory(3, "Factory Maker",
                  {
                      {"Audio Module Class", "First", "Fx|EQ", "", "1.0"},
                      {"Component Controller Class", "First Controller", "", "", "1.0"},
                      {"Audio Module Class ", "Trailing Blank", "Fx", "", ""},
                      {"audio module class", "Lower Case", "Fx", "", ""},
                      {"Audio Module Class", "Second", "Instrument|Synth", "Own Maker", "", u"", true, true},
                      {"Audio Module Class", "Unreadable", "Fx", "", "", u"", false},
                      {"Audio Module Class", "Bare", "", "", "2.0"},
                      {"Audio Module Class", "Spatial", "Spatial||Surround", "", ""},
                  });
  // "Second" has a component that will not initialise, the others none at
  // all: each is still listed, its counts unknown.
  const std::vector<PluginDescriptor> got = vst3Descriptors(factory, "/m/Fake.vst3");
  // An empty class vendor takes the factory's, while "Second" keeps its own. An empty version
  // stays empty, and the empty word in "Spatial||Surround" yields no tag.
  const std::vector<PluginDescriptor> want = {
      expected(0, "First", "Factory Maker", "1.0", "effect", {"Fx", "EQ"}),
      expected(4, "Second", "Own Maker", "", "instrument", {"Instrument", "Synth"}),
      expected(6, "Bare", "Factory Maker", "2.0", "other", {}),
      expected(7, "Spatial", "Factory Maker", "", "other", {"Spatial", "Surround"}),
  };
  EXPECT_EQ(got, want);
}

TEST(Vst3Discovery, ReadsEachFactoryGenerationWithinItsFields) {
  const std::string full64(64, 'n');
  // Three characters plus 125 make 128, exactly the size of the sub-categories field, so no
  // terminator fits.
  const std::string full128 = "Fx|" + std::string(125, 's');
  // Newest: Unicode name, including a pair of surrogates and a lone one.
  {
    const Vst3Factory factory =
        fakeFactory(3, "V", {{"Audio Module Class", "", "Fx", "", "", u"Z\u00f6ne \U0001F3B9 \xD800!"}});
    const auto got = vst3Descriptors(factory, "/m/Fake.vst3");
    ASSERT_EQ(got.size(), 1u);
    // The plain name is empty, so this text can only come from the Unicode record. U+00F6 becomes
    // C3 B6, the pair D83C DFB9 becomes the four bytes F0 9F 8E B9, and the lone D800 becomes EF
    // BF BD, the replacement character U+FFFD.
    EXPECT_EQ(got[0].name, "Z\xC3\xB6ne \xF0\x9F\x8E\xB9 \xEF\xBF\xBD!");
  }
  // Middle: vendor, version and sub-categories, fields filled to the last byte.
  {
    const Vst3Factory factory =
        fakeFactory(2, std::string(64, 'f'), {{"Audio Module Class", full64 + "overflow", full128, "", full64}});
    const auto got = vst3Descriptors(factory, "/m/Fake.vst3");
    ASSERT_EQ(got.size(), 1u);
    // The 72-character name comes back as its first 64. Reading past the unterminated field would
    // add bytes of the next one, and stopping one early would give 63.
    EXPECT_EQ(got[0].name, full64);
    EXPECT_EQ(got[0].version, full64);
    EXPECT_EQ(got[0].vendor, std::string(64, 'f'));
    EXPECT_EQ(got[0].tags, (std::vector<std::string>{"Fx", std::string(125, 's')}));
  }
  // Oldest: only id, category and name exist; the factory's vendor stands in.
  {
    // "Fx", "Ignored" and "9" cannot be carried by the oldest record, so the expected descriptor
    // has no tags, category other, the factory's vendor and an empty version.
    const Vst3Factory factory = fakeFactory(1, "Old Maker", {{"Audio Module Class", "Old", "Fx", "Ignored", "9"}});
    EXPECT_EQ(vst3Descriptors(factory, "/m/Fake.vst3"),
              (std::vector<PluginDescriptor>{expected(0, "Old", "Old Maker", "", "other", {})}));
  }
}

TEST(Vst3Discovery, ScansEveryInstalledZamModule) {
  // Collects the ids so that the final size check also proves that no two modules share one.
  std::set<std::string> uids;
  std::size_t modules = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/vst3")) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (entry.path().filename().string().rfind("Za", 0) != 0) continue;
    ++modules;
    const std::string path = entry.path().string();
    std::string error;
    const std::vector<PluginDescriptor> plugins = scanVst3Module(path, error);
    EXPECT_EQ(error, "") << path;
    ASSERT_EQ(plugins.size(), 1u) << path;
    const PluginDescriptor& d = plugins[0];
    EXPECT_EQ(d.format, "vst3");
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.name, entry.path().stem().string());
    EXPECT_EQ(d.vendor, "Damien Zammit");
    EXPECT_EQ(d.version, "4.1.0");
    EXPECT_EQ(d.category, "effect");
    // Fatal, unlike most checks here, because the lines below index the tags up to 2.
    ASSERT_EQ(d.tags.size(), 3u) << path;
    EXPECT_EQ(d.tags[0], "Fx");
    EXPECT_TRUE(d.tags[2] == "Mono" || d.tags[2] == "Stereo") << d.tags[2];
    // Each says its width in its sub-categories; its buses must agree.
    const std::uint32_t channels = d.tags[2] == "Mono" ? 1 : 2;
    // The counts are optional, so an unknown count fails this comparison too.
    EXPECT_EQ(d.inputs, channels) << path;
    EXPECT_EQ(d.outputs, channels) << path;
    if (d.name == "ZamCompX2") {
      EXPECT_EQ(channels, 2u);
    } else if (d.name == "ZamComp") {
      EXPECT_EQ(channels, 1u);
    }
    EXPECT_TRUE(d.hasEditor);
    EXPECT_EQ(d.arch, "native");
    EXPECT_TRUE(vst3UidFromString(d.uid).has_value()) << d.uid;
    // Parsing and printing again gives the standard spelling, so equality shows that the uid was
    // already written that way.
    EXPECT_EQ(d.uid, vst3UidToString(*vst3UidFromString(d.uid))) << "not upper case: " << d.uid;
    uids.insert(d.uid);
  }
  EXPECT_EQ(modules, 17u);
  EXPECT_EQ(uids.size(), 17u);
}

std::string fixtureBundle(const char* name) { return std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3"; }

// The fixtures' pass-through effects: one stereo bus each way.
PluginDescriptor fixture(const std::string& path, const char* uid, const char* name, const char* vendor,
                         const char* version, const char* category, std::vector<std::string> tags) {
  return PluginDescriptor{"vst3", uid, path, name, vendor, version, category, std::move(tags), true, "native", 2, 2};
}

TEST(Vst3Discovery, ScansOurFixtureModulesByTheirRules) {
  namespace fx = fixtures;
  // One error string serves all the scans, and the failing module comes last so that its message
  // cannot disturb the checks for an empty one.
  std::string error;
  const std::string multi = fixtureBundle(fx::kMultiClassBundle);
  EXPECT_EQ(scanVst3Module(multi, error),
            (std::vector<PluginDescriptor>{
                fixture(multi, fx::kMultiEffectUid, fx::kMultiEffectName, fx::kFactoryVendor, fx::kMultiEffectVersion,
                        "effect", {"Fx", "Dynamics"}),
                fixture(multi, fx::kMultiSynthUid, fx::kMultiSynthName, fx::kMultiSynthVendor, fx::kMultiSynthVersion,
                        "instrument", {"Instrument", "Synth"}),
            }));
  EXPECT_EQ(error, "");

  const std::string cats = fixtureBundle(fx::kCategoriesBundle);
  const char* v = fx::kCategoriesVersion;
  EXPECT_EQ(scanVst3Module(cats, error),
            (std::vector<PluginDescriptor>{
                fixture(cats, fx::kCatInstrumentUid, fx::kCatInstrumentName, fx::kFactoryVendor, v, "instrument",
                        {"Fx", "Instrument", "Synth"}),
                fixture(cats, fx::kCatAnalyzerUid, fx::kCatAnalyzerName, fx::kFactoryVendor, v, "analyzer",
                        {"Fx", "Analyzer"}),
                fixture(cats, fx::kCatEffectUid, fx::kCatEffectName, fx::kFactoryVendor, v, "effect", {"Fx", "EQ"}),
                fixture(cats, fx::kCatSpatialUid, fx::kCatSpatialName, fx::kFactoryVendor, v, "other", {"Spatial"}),
                fixture(cats, fx::kCatNoneUid, fx::kCatNoneName, fx::kFactoryVendor, "", "other", {}),
            }));
  EXPECT_EQ(error, "");

  // A module without audio classes is no failure: the list is empty and so is the error. The
  // failing entry below also gives an empty list, and only the message tells the two apart.
  EXPECT_TRUE(scanVst3Module(fixtureBundle(fx::kNoAudioBundle), error).empty());
  EXPECT_EQ(error, "");

  const std::string failing = fixtureBundle(fx::kEntryFailsBundle);
  EXPECT_TRUE(scanVst3Module(failing, error).empty());
  EXPECT_EQ(error, "Calling 'ModuleEntry' failed for " + failing + "/Contents/x86_64-linux/KelpEntryFails.so");
}

TEST(Vst3Discovery, ChannelCountsAreTheMainBusesOfEachClass) {
  namespace fx = fixtures;
  struct Case {
    const char* uid;
    std::uint32_t inputs;
    std::uint32_t outputs;
  };
  // A missing main bus counts as 0, not as unknown: the synth has no input and one effect has no
  // output. Comparing with an optional would fail if the count were absent.
  const Case cases[] = {
      {fx::kGainUid, 2, 2},     {fx::kPassThroughUid, 2, 2}, {fx::kMonoOutUid, 2, 1},
      {fx::kNoOutputUid, 2, 0}, {fx::kSineSynthUid, 0, 2},
  };
  std::string error;
  const std::vector<PluginDescriptor> plugins = scanVst3Module(fixtureBundle(fx::kEffectsBundle), error);
  EXPECT_EQ(error, "");
  for (const Case& c : cases) {
    // Looking classes up by uid keeps the test independent of their order and of further classes
    // in the bundle.
    const auto it =
        std::find_if(plugins.begin(), plugins.end(), [&](const PluginDescriptor& d) { return d.uid == c.uid; });
    ASSERT_NE(it, plugins.end()) << c.uid;
    EXPECT_EQ(it->inputs, c.inputs) << it->name;
    EXPECT_EQ(it->outputs, c.outputs) << it->name;
  }
}

TEST(Vst3Discovery, ScanOfSomethingThatIsNoModuleReportsWhy) {
  // A path that does not exist, a folder that is not itself a bundle, and a shared library that is
  // not a VST3 module. Each must give no plugins and an error naming the path.
  for (const std::string& path : {std::string("/nonexistent.vst3"), std::string("/usr/lib/vst3"),
                                  std::string("/lib/x86_64-linux-gnu/libm.so.6")}) {
    std::string error;
    EXPECT_TRUE(scanVst3Module(path, error).empty()) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

struct TempTree {
  fs::path root;
  TempTree() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "kelp-discovery-XXXXXX").string();
    root = mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    // remove_all deletes symbolic links without following them, so the linked system folders stay
    // untouched. The error_code overload reports failure without throwing a filesystem_error from
    // the destructor.
    fs::remove_all(root, ec);
  }
  std::string at(const std::string& relative) const { return (root / relative).string(); }
  void dir(const std::string& relative) const { fs::create_directories(root / relative); }
  // Opening a stream creates no folders, so the parent must have been made with dir first.
  void file(const std::string& relative) const { std::ofstream(root / relative) << "x"; }
};

// Directory iteration has no specified order, so both sides of a comparison are sorted.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Vst3Discovery, FindsBundlesButNeverInsideOneOrThroughFolderLinks) {
  // Inner.vst3 is left out because the walk stops at Outer.vst3, Upper.VST3 because the extension
  // is case-sensitive, and notes.vst3.txt because its extension is .txt. A link that is itself
  // named like a bundle is listed, but linked-folder is not entered.
  TempTree t;
  t.dir("Outer.vst3/Contents/Inner.vst3");
  t.dir("sub/deeper/Deep.vst3");
  t.file("sub/Single.vst3");
  t.dir("Upper.VST3");
  t.dir("plain");
  t.file("plain/notes.vst3.txt");
  fs::create_directory_symlink("/usr/lib/vst3/ZamComp.vst3", t.root / "Linked.vst3");
  fs::create_directory_symlink("/usr/lib/vst3", t.root / "linked-folder");

  EXPECT_EQ(sorted(findVst3Bundles(t.root.string())),
            sorted({t.at("Linked.vst3"), t.at("Outer.vst3"), t.at("sub/Single.vst3"), t.at("sub/deeper/Deep.vst3")}));
  // A folder named like a bundle is walked, never listed itself.
  EXPECT_EQ(findVst3Bundles(t.at("Outer.vst3")), std::vector<std::string>{t.at("Outer.vst3/Contents/Inner.vst3")});
  EXPECT_TRUE(findVst3Bundles(t.at("missing")).empty());
  // A single-file bundle given as the starting point yields nothing, since there is no folder to
  // walk.
  EXPECT_TRUE(findVst3Bundles(t.at("sub/Single.vst3")).empty());
}

TEST(Vst3Discovery, SearchesHomeThenTheSystemFolders) {
  TempTree home;
  home.dir(".vst3/Mine.vst3");
  const char* oldHome = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the text getenv points to; afterwards
  // oldHome is used only to tell whether HOME was set.
  const std::string saved = oldHome ? oldHome : "";
  setenv("HOME", home.root.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  const std::vector<std::string> folders = vst3SearchFolders();
  const std::vector<std::string> paths = systemModules(kVst3Format);
  unsetenv("HOME");  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  const std::vector<std::string> noHome = vst3SearchFolders();
  // Restored before the first check, so a fatal assertion that leaves the test early cannot pass
  // the changed HOME on to later tests. If HOME was unset at the start, the unsetenv above already
  // left it that way.
  if (oldHome) setenv("HOME", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread

  EXPECT_EQ(folders, (std::vector<std::string>{home.at(".vst3"), "/usr/lib/vst3", "/usr/local/lib/vst3"}));
  EXPECT_EQ(noHome, (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], home.at(".vst3/Mine.vst3"));
  std::vector<std::string> system = findVst3Bundles("/usr/lib/vst3");
  EXPECT_EQ(system.size(), 17u);
  // At least, not exactly, 18 paths: one from home and 17 from /usr/lib/vst3, with room for
  // bundles found in /usr/local/lib/vst3.
  ASSERT_GE(paths.size(), 1 + system.size());
  // Skips the home entry and compares the next stretch in order, which shows that the system
  // folder's bundles follow directly after it.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 1, paths.begin() + 1 + static_cast<long>(system.size())), system);
}

}  // namespace
}  // namespace kelp::bridge
