#include "plugins/plugin_formats.h"

#include "kelp_build_config.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_format.h"

#include <gtest/gtest.h>

#include <set>

namespace kelp::bridge {
namespace {

// Every entry can be used by the catalogue and the host as it stands: no
// missing rule, and exactly one way to scan.
TEST(PluginFormats, EveryEntryIsCompleteAndNamedOnce) {
  std::set<std::string_view> names;
  ASSERT_FALSE(pluginFormats().empty());
  for (const PluginFormat* f : pluginFormats()) {
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->facts->name.empty());
    EXPECT_TRUE(names.insert(f->facts->name).second) << f->facts->name;
    EXPECT_TRUE(f->searchFolders && f->findModules && f->modulesAt && f->moduleModifiedTime && f->create)
        << f->facts->name;
    const bool inChild = !f->facts->scanChildMode.empty();
    EXPECT_EQ(inChild, f->scanInChild != nullptr) << f->facts->name;
    EXPECT_NE(inChild, f->scanInProcess != nullptr) << f->facts->name;
    if (inChild) {
      EXPECT_GT(f->scanTimeoutMs, 0) << f->facts->name;
    }
    EXPECT_EQ(findPluginFormat(f->facts->name), f);
  }
}

// The entries are the built rows of the format facts, one each, in order:
// the command line, the launcher and the catalogue see the same formats.
TEST(PluginFormats, TheEntriesAreTheBuiltRowsInTheirOrder) {
  std::vector<const FormatFacts*> built;
  for (const FormatFacts* row : allFormatFacts())
    if (row->built) built.push_back(row);
  std::vector<const FormatFacts*> entries;
  for (const PluginFormat* f : pluginFormats()) entries.push_back(f->facts);
  EXPECT_EQ(entries, built);
}

TEST(PluginFormats, ThisSystemHostsVst3AndNoAudioUnits) {
  std::vector<std::string_view> names;
  for (const PluginFormat* f : pluginFormats()) names.push_back(f->facts->name);
  std::vector<std::string_view> expected{"vst3"};
  if (build::kLv2) expected.push_back("lv2");
  EXPECT_EQ(names, expected);

  EXPECT_EQ(findPluginFormat("vst3"), &kVst3Format);
  for (const char* other : {"au", "", "VST3", "vst", "vst3 "}) EXPECT_EQ(findPluginFormat(other), nullptr) << other;
  if (!build::kLv2) {
    EXPECT_EQ(findPluginFormat("lv2"), nullptr);
  }
}

// The VST3 entry is today's VST3 wiring: the child mode and time-out the
// bridge has always used, and the discovery rules of the VST3 files.
TEST(PluginFormats, TheVst3EntryScansInAChildForTwentySeconds) {
  EXPECT_EQ(kVst3Format.facts->scanChildMode, "--scan-vst3");
  EXPECT_EQ(kVst3Format.scanTimeoutMs, 20000);
  EXPECT_EQ(kVst3Format.searchFolders(), vst3SearchFolders());
  EXPECT_EQ(kVst3Format.findModules("/usr/lib/vst3"), findVst3Bundles("/usr/lib/vst3"));

  // The child's scan keeps the module loaded until the caller lets it go.
  std::string error;
  std::shared_ptr<void> loaded;
  const auto found = kVst3Format.scanInChild("/usr/lib/vst3/ZamComp.vst3", error, loaded);
  ASSERT_EQ(found.size(), 1u) << error;
  EXPECT_EQ(found[0].format, "vst3");
  EXPECT_EQ(found[0].name, "ZamComp");
  EXPECT_NE(loaded, nullptr);

  loaded.reset();
  EXPECT_TRUE(kVst3Format.scanInChild("/no/such/Module.vst3", error, loaded).empty());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(loaded, nullptr);
}

TEST(PluginFormats, CreatesAnInstanceThroughItsFormatsEntry) {
  std::string error;
  const auto found = scanVst3Module("/usr/lib/vst3/ZamComp.vst3", error);
  ASSERT_EQ(found.size(), 1u) << error;
  PluginInstancePtr instance = createPluginInstance(found[0], {}, error);
  ASSERT_NE(instance, nullptr) << error;
  EXPECT_EQ(instance->descriptor(), found[0]);
  instance.reset();

  // The format's own refusal, not the table's.
  PluginDescriptor missing = found[0];
  missing.path = "/no/such/ZamComp.vst3";
  error.clear();
  EXPECT_EQ(createPluginInstance(missing, {}, error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, kFormatNotSupported);

  for (const char* format : {"au", "", "VST3"}) {
    PluginDescriptor other = found[0];
    other.format = format;
    error.clear();
    EXPECT_EQ(createPluginInstance(other, {}, error), nullptr) << format;
    EXPECT_EQ(error, "This plugin format is not supported on this system.") << format;
  }
}

}  // namespace
}  // namespace kelp::bridge
