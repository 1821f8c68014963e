/*
 * Checks what Lv2Features hands to an LV2 plug-in: the feature lists for instantiation and state,
 * the options, the path callbacks and the log. The tests act as the plug-in would, finding a
 * feature by URI and calling through its C struct with the handle stored there. Path calls depend
 * on the object's state, so allowFolders comes first and each group of calls sits between
 * beginRestore and endRestore or beginSave and endSave. The log tests swap descriptor 2 for a
 * temporary file and read the lines back from it.
 */
#include "plugins/lv2/lv2_features.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <utility>
#include <string>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;

// Walks the list up to its null terminator. Some LV2 features carry null data, so a null result
// alone cannot tell absent from present; pass present when that matters.
const void* feature(const LV2_Feature* const* list, const char* uri, bool* present = nullptr) {
  for (; *list; ++list) {
    if (std::strcmp((*list)->URI, uri) == 0) {
      if (present) *present = true;
      return (*list)->data;
    }
  }
  if (present) *present = false;
  return nullptr;
}

TEST(Lv2Features, InstantiateGetsTheBlockOptionsAndTheScheduleOnlyWhenGiven) {
  Lv2UridMap urids;
  Lv2Features features(urids, "probe");
  features.setBlock(44100, 512, 32768);
  LV2_Worker_Schedule schedule{};
  const LV2_Feature* const* list = features.forInstantiate(&schedule);
  // Only presence is checked here, because flag features such as isLive have no data to compare.
  for (const char* uri :
       {LV2_URID__map, LV2_URID__unmap, LV2_BUF_SIZE__boundedBlockLength, LV2_LOG__log, LV2_STATE__makePath,
        LV2_STATE__mapPath, LV2_STATE__freePath, LV2_STATE__loadDefaultState, LV2_CORE__isLive}) {
    bool present = false;
    feature(list, uri, &present);
    EXPECT_TRUE(present) << uri;
  }
  EXPECT_EQ(feature(list, LV2_WORKER__schedule), &schedule);
  // Starts true so that only a completed lookup that finds nothing can turn it false.
  bool present = true;
  feature(features.forInstantiate(nullptr), LV2_WORKER__schedule, &present);
  EXPECT_FALSE(present);

  // This reads the first list after a second forInstantiate call, so the earlier list must stay
  // usable across calls.
  const auto* options = static_cast<const LV2_Options_Option*>(feature(list, LV2_OPTIONS__options));
  ASSERT_NE(options, nullptr);
  struct Want {
    const char* key;
    const char* type;
    double value;
  } wants[] = {
      {LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, 512},     {LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Int, 512},
      {LV2_BUF_SIZE__minBlockLength, LV2_ATOM__Int, 1},       {LV2_BUF_SIZE__sequenceSize, LV2_ATOM__Int, 32768},
      {LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, 44100.0},
  };
  for (const Want& w : wants) {
    // The options array ends with a zero key. Stopping there keeps the search in bounds and lets
    // the next check name the missing option.
    const LV2_Options_Option* o = options;
    while (o->key != 0 && o->key != urids.map(w.key)) ++o;
    ASSERT_NE(o->key, 0u) << w.key;
    EXPECT_EQ(o->type, urids.map(w.type)) << w.key;
    // The value is an untyped pointer, so the option's own type decides how it is read. Both 512
    // and 44100 are exact as float and double, so plain equality is enough.
    const double got = o->type == urids.map(LV2_ATOM__Int) ? static_cast<double>(*static_cast<const int32_t*>(o->value))
                                                           : static_cast<double>(*static_cast<const float*>(o->value));
    EXPECT_EQ(got, w.value) << w.key;
  }
}

TEST(Lv2Features, MadePathsStayInAScratchFolderThatGoesWithTheFeatures) {
  Lv2UridMap urids;
  // Declared outside the inner scope so the path can still be examined once the features object is
  // destroyed.
  fs::path scratch;
  {
    Lv2Features features(urids, "probe");
    const auto* make =
        static_cast<const LV2_State_Make_Path*>(feature(features.forInstantiate(nullptr), LV2_STATE__makePath));
    const auto* release =
        static_cast<const LV2_State_Free_Path*>(feature(features.forInstantiate(nullptr), LV2_STATE__freePath));
    ASSERT_NE(make, nullptr);
    // A plain relative path keeps its subfolder. Dot-dot steps are resolved without climbing above
    // the scratch folder, so a/../b.txt becomes b.txt, and an absolute path keeps just its last
    // part.
    struct Row {
      const char* asked;
      const char* made;  // relative to the scratch folder
    } rows[] = {{"take/one.wav", "take/one.wav"},
                {"../../escape.wav", "escape.wav"},
                {"/etc/passwd", "passwd"},
                {"a/../b.txt", "b.txt"}};
    for (const Row& r : rows) {
      char* made = make->path(make->handle, r.asked);
      ASSERT_NE(made, nullptr) << r.asked;
      scratch = features.scratchFolder();
      EXPECT_EQ(fs::path(made), scratch / r.made) << r.asked;
      // The parent folder must already exist, so that a plug-in can open take/one.wav for writing
      // at once.
      EXPECT_TRUE(fs::is_directory(fs::path(made).parent_path())) << r.asked;
      release->free_path(release->handle, made);
    }
    // Leaves a file in a subfolder, so the clean-up has to remove a tree that is not empty.
    std::ofstream(scratch / "take/one.wav") << "recorded";
  }
  // An empty path does not exist either, so without this check the next one could pass with no
  // folder ever made.
  EXPECT_FALSE(scratch.empty());
  EXPECT_FALSE(fs::exists(scratch));
}

struct TempDir : testing::TempFolder {
  TempDir() : TempFolder("kelp-lv2-features") {}
};

// What a plug-in's restore is told of the paths in a state: a path inside the
// allowed folders comes back canonical, any other as the empty path, and the
// refusal is told at the end of the restore. The save side makes paths in
// the scratch folder relative and notes them.
TEST(Lv2Features, MappedPathsStayInsideTheAllowedFolders) {
  TempDir bundle, user, home;
  std::ofstream(home.path / "secret.wav") << "the user's";
  std::ofstream(bundle.path / "click.wav") << "the bundle's";
  std::ofstream(user.path / "take.wav") << "given";
  // Both links sit inside allowed folders but lead into home, so comparing path text alone would
  // let them through.
  fs::create_directory_symlink(home.path, user.path / "home");
  fs::create_symlink(home.path / "secret.wav", bundle.path / "link.wav");
  Lv2UridMap urids;
  Lv2Features features(urids, "probe");
  // The folder gone is never created. Listing it must not upset the other folders, nor open up its
  // parent, home.
  features.allowFolders(bundle.path.string(), {user.path.string(), (home.path / "gone").string()});
  const auto* paths = static_cast<const LV2_State_Map_Path*>(feature(features.forState(nullptr), LV2_STATE__mapPath));
  ASSERT_NE(paths, nullptr);
  // The bridge's own come first: lilv adds its own after them.
  EXPECT_EQ(std::strcmp(features.forState(nullptr)[0]->URI, LV2_STATE__mapPath), 0);
  const fs::path scratch = features.scratchFolder();
  ASSERT_FALSE(scratch.empty());
  std::ofstream(scratch / "made.wav") << "made";

  // The row for not-yet.wav names a file that does not exist, so a missing last part must not
  // cause a refusal. A relative name is resolved against the scratch folder.
  struct Row {
    std::string abstract;
    std::string absolute;  // empty: refused
  } rows[] = {
      {(bundle.path / "click.wav").string(), (bundle.path / "click.wav").string()},
      {(bundle.path / "." / "click.wav").string(), (bundle.path / "click.wav").string()},
      {(user.path / "take.wav").string(), (user.path / "take.wav").string()},
      {(user.path / "not-yet.wav").string(), (user.path / "not-yet.wav").string()},
      {"made.wav", (scratch / "made.wav").string()},
      {(home.path / "secret.wav").string(), ""},
      {(user.path / ".." / home.path.filename() / "secret.wav").string(), ""},
      {(user.path / "home" / "secret.wav").string(), ""},
      {(bundle.path / "link.wav").string(), ""},
      {"../" + home.path.filename().string() + "/secret.wav", ""},
      {"/etc/passwd", ""},
  };
  for (const Row& r : rows) {
    // Each row gets its own restore, so a refusal in one cannot affect the result of the next.
    features.beginRestore(false);
    char* made = paths->absolute_path(paths->handle, r.abstract.c_str());
    // A refusal is an empty string, not null, and the caller frees it like any other result.
    ASSERT_NE(made, nullptr) << r.abstract;
    EXPECT_EQ(made, r.absolute) << r.abstract;
    std::free(made);
    EXPECT_EQ(features.endRestore(), !r.absolute.empty()) << r.abstract;
    EXPECT_EQ(features.admits(r.abstract), !r.absolute.empty()) << r.abstract;
  }
  // A trusted restore (the plug-in's own settings) keeps what it names.
  features.beginRestore(true);
  // The same path was refused in the table above; only the argument to beginRestore differs.
  char* kept = paths->absolute_path(paths->handle, (home.path / "secret.wav").c_str());
  EXPECT_EQ(kept, (home.path / "secret.wav").string());
  std::free(kept);
  EXPECT_TRUE(features.endRestore());

  features.beginSave();
  // The folder sub is never created, so sub/../other.wav must reduce to other.wav without it. The
  // bundle's file lies outside the scratch folder, so it stays absolute and is missing from the
  // set endSave returns.
  const std::pair<fs::path, std::string> saved[] = {
      {scratch / "made.wav", "made.wav"},
      {scratch / "sub" / ".." / "other.wav", "other.wav"},
      {bundle.path / "click.wav", (bundle.path / "click.wav").string()},
  };
  for (const auto& [absolute, abstract] : saved) {
    char* made = paths->abstract_path(paths->handle, absolute.c_str());
    EXPECT_EQ(made, abstract) << absolute;
    std::free(made);
  }
  EXPECT_EQ(features.endSave(), (std::set<std::string>{"made.wav", "other.wav"}));
}

TEST(Lv2Features, LogLinesNameThePluginAndAFloodIsCutShort) {
  Lv2UridMap urids;
  Lv2Features features(urids, "Kelp Probe");
  const auto* log = static_cast<const LV2_Log_Log*>(feature(features.forInstantiate(nullptr), LV2_LOG__log));
  ASSERT_NE(log, nullptr);

  // Standard error into a file for the length of the test.
  char path[] = "/tmp/kelp-lv2-log-XXXXXX";
  // mkstemp fills in the X's in place, so path afterwards holds the real name used to reopen and
  // unlink the file.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Flushed before the swap so that text already buffered goes to the real standard error and not
  // into the file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  // This message has no newline of its own, yet the first line read back must end right after it,
  // before the notes begin.
  log->printf(log->handle, urids.map(LV2_LOG__Error), "cannot open %s", "sample.wav");
  for (int i = 0; i < 200; ++i) log->printf(log->handle, urids.map(LV2_LOG__Note), "block %d\n", i);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[Kelp Probe] error: cannot open sample.wav");
  std::string line;
  // Starts at one for the error line already read. Uncut, the count would reach 201.
  int lines = 1;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(line.rfind("[Kelp Probe] note: block ", 0), 0u) << line;
    ++lines;
  }
  ::unlink(path);
  // Twenty a second: the flood may straddle the turn of one second, no more.
  EXPECT_GE(lines, 20);
  EXPECT_LE(lines, 40);
}

TEST(Lv2Features, ALogLineOfAPluginWithAVeryLongNameKeepsItsMessage) {
  Lv2UridMap urids;
  const std::string name(3000, 'n');  // a name from a bundle's data, longer than any line
  Lv2Features features(urids, name);
  const auto* log = static_cast<const LV2_Log_Log*>(feature(features.forInstantiate(nullptr), LV2_LOG__log));
  ASSERT_NE(log, nullptr);
  char path[] = "/tmp/kelp-lv2-log-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  log->printf(log->handle, urids.map(LV2_LOG__Error), "%s", "after the name");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  ::unlink(path);
  // The 3000-letter name is cut to 200 letters, while the level and the message after it arrive
  // whole.
  EXPECT_EQ(line, "[" + std::string(200, 'n') + "] error: after the name");
}

}  // namespace
}  // namespace kelp::bridge
