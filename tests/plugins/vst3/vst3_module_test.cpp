/*
 * Exercises how Vst3Module::create turns a path into a loaded module or an error message, and what
 * the factory of a loaded module then reports and builds. A null result means failure, with the
 * reason in the string passed by reference, so the tests assert on the pointer before touching the
 * factory. Failure cases use throwaway bundles from TempDir, while success cases need a real
 * plugin installed under /usr/lib/vst3. Class ids read from classInfos() are what createInstance()
 * takes.
 */
#include "plugins/vst3/vst3_module.h"

#include "plugins/vst3/vst3_host_context.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;

const std::string kZamComp = "/usr/lib/vst3/ZamComp.vst3";
// Built from kZamComp during static initialization, which runs in declaration order within a file,
// so it must stay below it.
const std::string kZamCompLibrary = kZamComp + "/Contents/x86_64-linux/ZamComp.so";
// Any real shared library without the VST3 entry points.
const std::string kPlainLibrary = "/lib/x86_64-linux-gnu/libm.so.6";

// Owns a unique scratch directory and deletes it on destruction. Declare it before any module
// loaded from it: locals are destroyed in reverse order, so the module goes first.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "kelp-module-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports failure instead of throwing, and an exception leaving
    // a destructor would end the test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A bundle directory with `library` (if any) as Contents/x86_64-linux/<file>.
  fs::path bundle(const std::string& name, const std::string& file = "", const fs::path& library = {}) const {
    const fs::path dir = path / name / "Contents" / "x86_64-linux";
    fs::create_directories(dir);
    // copy_file throws if the target exists, so a name and file pair works once per TempDir.
    // Without a file the architecture folder stays empty.
    if (!file.empty()) fs::copy_file(library, dir / file);
    return path / name;
  }
  fs::path text(const std::string& name) const {
    // The temporary stream closes at the end of this statement, so the text is written before the
    // path is returned.
    std::ofstream(path / name) << "this is not a shared library\n";
    return path / name;
  }
};

TEST(Vst3Module, LoadFailuresNameThePathAndLoadNothing) {
  TempDir tmp;
  const fs::path textLib = tmp.text("notes.so");
  const fs::path textBundle = tmp.bundle("Text.vst3", "Text.so", textLib);
  const fs::path plainBundle = tmp.bundle("Plain.vst3", "Plain.so", kPlainLibrary);
  const fs::path emptyBundle = tmp.bundle("Empty.vst3");
  // `error` is the whole expected message, or only its start when reasonFollows is set.
  const struct {
    std::string path;
    std::string error;
    bool reasonFollows = false;  // dlopen's own words come after the prefix
  } cases[] = {
      {"/nonexistent/Missing.vst3", "No module exists at path: /nonexistent/Missing.vst3"},
      {"", "No module exists at path: "},
      {emptyBundle.string(), "Could not create Bundle for path: " + emptyBundle.string()},
      {tmp.path.string(), "Could not create Bundle for path: " + tmp.path.string()},
      {textLib.string(), "The plugin's program file could not be loaded: " + textLib.string() + ": ", true},
      {textBundle.string(),
       "The plugin's program file could not be loaded: " + (textBundle / "Contents/x86_64-linux/Text.so").string() +
           ": ",
       true},
      {kPlainLibrary, "The module " + kPlainLibrary + " does not export 'ModuleEntry'"},
      {plainBundle.string(),
       "The module " + (plainBundle / "Contents/x86_64-linux/Plain.so").string() + " does not export 'ModuleEntry'"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by the previous one cannot satisfy the check.
    std::string error;
    EXPECT_EQ(Vst3Module::create(c.path, error), nullptr) << c.path;
    // The loader's wording varies between systems, so only the prefix is compared. The message
    // must also be longer than the prefix, or one ending at ": " would pass.
    if (c.reasonFollows) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path;
      EXPECT_GT(error.size(), c.error.size()) << "no reason given for " << c.path;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(Vst3Module, ReadsFactoryAndClassInfosOfARealModule) {
  std::string error;
  const auto module = Vst3Module::create(kZamComp, error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(module->path(), kZamComp);
  EXPECT_EQ(module->libraryPath(), kZamCompLibrary);
  EXPECT_EQ(module->factory().info().vendor, "Damien Zammit");

  const std::vector<Vst3ClassInfo> classes = module->factory().classInfos();
  ASSERT_EQ(classes.size(), 2u);
  const Vst3ClassInfo& audio = classes[0];
  EXPECT_EQ(audio.category, "Audio Module Class");
  EXPECT_EQ(audio.name, "ZamComp");
  EXPECT_EQ(audio.version, "4.1.0");
  EXPECT_EQ(audio.subCategories, (std::vector<std::string>{"Fx", "Dynamics", "Mono"}));
  EXPECT_EQ(audio.subCategoriesString(), "Fx|Dynamics|Mono");
  EXPECT_EQ(classes[1].category, "Component Controller Class");
  EXPECT_NE(classes[0].id, classes[1].id);
}

TEST(Vst3Module, CreatesObjectsByClassId) {
  std::string error;
  const auto module = Vst3Module::create(kZamComp, error);
  ASSERT_NE(module, nullptr) << error;
  const Vst3Factory& factory = module->factory();
  EXPECT_TRUE(factory.setHostContext(hostContext()));
  const std::vector<Vst3ClassInfo> classes = factory.classInfos();
  ASSERT_EQ(classes.size(), 2u);

  auto component = factory.createInstance<Steinberg::Vst::IComponent>(classes[0].id);
  ASSERT_TRUE(component);
  ASSERT_EQ(component->initialize(hostContext()), Steinberg::kResultOk);
  Steinberg::TUID controllerId;
  ASSERT_EQ(component->getControllerClassId(controllerId), Steinberg::kResultOk);
  // The component names its controller as a raw TUID, which after conversion must equal the id of
  // the second listed class.
  EXPECT_EQ(vst3UidFromTuid(reinterpret_cast<const char*>(controllerId)), classes[1].id);
  EXPECT_EQ(component->terminate(), Steinberg::kResultOk);

  EXPECT_TRUE(factory.createInstance<Steinberg::Vst::IEditController>(classes[1].id));
  EXPECT_FALSE(factory.createInstance<Steinberg::Vst::IComponent>(Vst3Uid{}));
}

TEST(Vst3Module, FindsTheLibraryOfATrailingSlashRenamedOrRelativePath) {
  TempDir tmp;
  // The library keeps its old file name, so it cannot be derived from the bundle's name.
  const fs::path renamed = tmp.bundle("Renamed Copy.vst3", "ZamComp.so", kZamCompLibrary);
  fs::copy_file(kZamCompLibrary, tmp.path / "ZamComp.so");

  for (const std::string& path : {kZamComp + "/", renamed.string()}) {
    std::string error;
    const auto module = Vst3Module::create(path, error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->factory().classInfos().size(), 2u) << path;
  }

  // A name without a slash is the file in the working folder, never a library
  // that the loader would find on its search path.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path);
  std::string error;
  const auto relative = Vst3Module::create("ZamComp.so", error);
  std::string missingError;
  // Passed bare to the loader, this name would be found in the system folders and fail later, over
  // the missing entry point, with a different message.
  const auto missing = Vst3Module::create("libm.so.6", missingError);
  // The working folder is shared by the whole process, so it is restored before the assertions,
  // which may leave the test early.
  fs::current_path(before);
  ASSERT_NE(relative, nullptr) << error;
  EXPECT_EQ(relative->factory().info().vendor, "Damien Zammit");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(missingError, "No module exists at path: libm.so.6");

  // Two libraries in a renamed bundle: no way to tell which is meant.
  const fs::path two = tmp.bundle("Two.vst3", "A.so", kZamCompLibrary);
  fs::copy_file(kZamCompLibrary, two / "Contents/x86_64-linux/B.so");
  // Still the string used for the relative load, so it is emptied before being reused.
  error.clear();
  EXPECT_EQ(Vst3Module::create(two.string(), error), nullptr);
  EXPECT_EQ(error, "Could not create Bundle for path: " + two.string());
}

}  // namespace
}  // namespace kelp::bridge
