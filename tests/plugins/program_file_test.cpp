/*
 * Checks the sentence a user gets when a plug-in's program file cannot be loaded. The first test
 * feeds reasons straight to programFileNotLoaded. The second lets ProgramFile::open fail on a
 * bundle, a text file and a missing path, and checks that the loader's own words come back at the
 * end of the same sentence.
 */
#include "plugins/program_file.h"

#include "fixtures/fixture_ids.h"
#include "temp_folder.h"
#ifdef KELP_TEST_LV2_DIR
#include "fixtures/lv2/lv2_fixture_ids.h"
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

const std::string kPrefix = "The plugin's program file could not be loaded: ";

TEST(ProgramFile, TheSentenceEndsWithTheSystemsReason) {
  struct Case {
    const char* reason;
    std::string sentence;
  };
  // A full stop is added only where the reason lacks one. A null or empty reason drops the colon
  // too, so the sentence ends at "loaded."
  const std::vector<Case> cases = {
      {"/x/a.so: undefined symbol: f", kPrefix + "/x/a.so: undefined symbol: f."},
      {"/x/a.so: invalid ELF header.", kPrefix + "/x/a.so: invalid ELF header."},
      {"", "The plugin's program file could not be loaded."},
      {nullptr, "The plugin's program file could not be loaded."},
  };
  for (const Case& c : cases) EXPECT_EQ(programFileNotLoaded(c.reason), c.sentence) << (c.reason ? c.reason : "null");
}

// Libraries the system refuses, each for its own reason, which the answer
// names after the sentence.
TEST(ProgramFile, ALibraryTheSystemRefusesIsNamedWithItsReason) {
  testing::TempFolder dir;
  const std::string text = (dir.path / "notes.so").string();
  std::ofstream out(text);
  // The text must outgrow an ELF header, because glibc reports a shorter file as "file too short"
  // instead.
  for (int i = 0; i < 64; ++i) out << "this is not a shared library\n";
  out.close();
  struct Case {
    std::string path, reason;
  };
  std::vector<Case> cases = {
      {std::string(KELP_TEST_VST3_DIR) + "/" + fixtures::kNeedsAbsentLibraryBundle + ".vst3/Contents/x86_64-linux/" +
           fixtures::kNeedsAbsentLibraryBundle + ".so",
       std::string(fixtures::kAbsentLibraryFile) + ": cannot open shared object file: No such file or directory."},
      {text, text + ": invalid ELF header."},
      {(dir.path / "gone.so").string(),
       (dir.path / "gone.so").string() + ": cannot open shared object file: No such file or directory."},
  };
#ifdef KELP_TEST_LV2_DIR
  namespace fx = lv2fixtures;
  cases.push_back(
      {std::string(KELP_TEST_LV2_DIR) + "/" + fx::kUndefinedSymbolBundle + ".lv2/" + fx::kUndefinedSymbolBundle + ".so",
       std::string("undefined symbol: ") + fx::kUndefinedSymbolVariable + "."});
#endif
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ProgramFile::open(c.path, error), nullptr) << c.path;
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(error.rfind(kPrefix, 0), 0u) << error;
    ASSERT_GE(error.size(), c.reason.size());
    // Only the tail is compared, since the loader may put a path before the reason. The size check
    // above keeps the subtraction from wrapping.
    EXPECT_EQ(error.substr(error.size() - c.reason.size()), c.reason) << error;
  }
  // A bare name is that file in the working folder, never one the system finds.
  std::string error;
  EXPECT_EQ(ProgramFile::open("libm.so.6", error), nullptr);
  EXPECT_EQ(error, kPrefix + "./libm.so.6: cannot open shared object file: No such file or directory.");
}

}  // namespace
}  // namespace kelp::bridge
