#include "plugins/lv2/lv2_bundle_files.h"

#include "fixtures/lv2/hostile_bundles.h"
#include "fixtures/lv2/lv2_fixture_ids.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = lv2fixtures;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kelp-lv2-files-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

std::string nested(char open, char close, int levels) {
  return "<a> <b> " + std::string(static_cast<std::size_t>(levels), open) + "<c>" +
         std::string(static_cast<std::size_t>(levels), close) + " .";
}

TEST(Lv2BundleFiles, TurtleThatWouldCrashOrHangTheReaderIsNamed) {
  const std::string deep = "nested too deeply";
  const std::string open = "ends inside an IRI";
  struct Case {
    std::string text;
    std::string hazard;
  } cases[] = {
      {"", ""},
      {"<a> <b> <c> .", ""},
      {nested('[', ']', kMaxLv2Nesting), ""},
      {nested('[', ']', kMaxLv2Nesting + 1), deep},
      {nested('(', ')', kMaxLv2Nesting + 1), deep},
      {"<a> <b> " + std::string(200, '[') + std::string(200, ']') + " , " + std::string(200, '[') +
           std::string(200, ']') + " .",
       ""},  // depth, not count
      // Brackets that are not nesting: in strings, IRIs, comments, escapes.
      {"<a> <b> \"" + std::string(300, '[') + "\" .", ""},
      {"<a> <b> '" + std::string(300, '(') + "' .", ""},
      {"<a> <b> \"\"\"x\"\" \" ' \n" + std::string(300, '[') + "\"\"\" .", ""},
      {"<a> <b> \"\\\"" + std::string(300, '[') + "\" .", ""},
      {"<urn:" + std::string(300, '(') + "> <b> <c> .", ""},
      {"# " + std::string(300, '[') + "\n<a> <b> <c> .", ""},
      {"<a> <b> x:a\\[\\[\\[ .", ""},
      // An IRI left open at the end, and what only looks like one.
      {"<a> <b> <c> .\n<d", open},
      {"@prefix x: <http://example.org/", open},
      {"<a> <b> \"a\"^^<x", open},
      {"<a> <b> \"<c\" .", ""},
      {"# <c\n<a> <b> <c> .", ""},
      {"<a> <b> \"\"\"<c\n\"\"\" .", ""},
      // A string left open ends the text for the reader too.
      {"<a> <b> \"<c", ""},
      {"<a> <b> \"x\n<c> <d> <e> .", ""},  // a short string ends at its line
      {"<a> <b> \"x\n<c", open},
  };
  for (const Case& c : cases) EXPECT_EQ(lv2TurtleHazard(c.text), c.hazard) << c.text.substr(0, 80);
}

TEST(Lv2BundleFiles, SeeAlsoFilesAreResolvedAndListedOnce) {
  const std::string base = "file:///b/x.lv2/manifest.ttl";
  struct Case {
    std::string text;
    std::vector<std::string> files;
  } cases[] = {
      {std::string(fx::kHostilePrefixes) + "<p> rdfs:seeAlso <data.ttl> , <sub/more%20data.ttl> .",
       {"/b/x.lv2/data.ttl", "/b/x.lv2/sub/more data.ttl"}},
      {"<p> <http://www.w3.org/2000/01/rdf-schema#seeAlso> <../other.lv2/d.ttl> .", {"/b/other.lv2/d.ttl"}},
      {"@prefix s: <http://www.w3.org/2000/01/rdf-schema#> . <p> s:seeAlso </abs.ttl>, <file:///dev/fd/0> .",
       {"/abs.ttl", "/dev/fd/0"}},
      {"@base <file:///elsewhere/> . <p> <http://www.w3.org/2000/01/rdf-schema#seeAlso> <d.ttl> .",
       {"/elsewhere/d.ttl"}},
      // Each once; other schemes, other predicates and literals are no files.
      {std::string(fx::kHostilePrefixes) +
           "<p> rdfs:seeAlso <d.ttl> . <q> rdfs:seeAlso <d.ttl>, <http://example.org/x.ttl>, \"e.ttl\" ; "
           "lv2:binary <x.so> ; rdfs:comment <f.ttl> .",
       {"/b/x.lv2/d.ttl"}},
      {"<p> rdfs:seeAlso <d.ttl> .", {}},  // an undeclared prefix names nothing
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lv2SeeAlsoFiles(c.text, base), c.files) << c.text;
}

TEST(Lv2BundleFiles, ABundleWithAFileTheReaderMustNotMeetIsRefusedByThatFile) {
  const Folder dir;
  const std::vector<fx::HostileBundle> hostile = fx::writeHostileBundles(dir.path.string());
  for (const fx::HostileBundle& b : hostile) EXPECT_EQ(checkLv2BundleFiles(b.path), b.error) << b.path;

  // A link to a FIFO is judged by what it leads to.
  const std::string linked = (dir.path / "linked.lv2").string();
  fs::create_directories(linked);
  std::ofstream(linked + "/manifest.ttl") << fx::hostileManifest("linked", "data.ttl");
  fs::create_symlink(dir.path / "fifo.lv2/data.ttl", linked + "/data.ttl");
  EXPECT_EQ(checkLv2BundleFiles(linked), linked + "/data.ttl: not a regular file");
}

TEST(Lv2BundleFiles, OurBundlesAndDebiansPassAndMissingDataIsLeftToLilv) {
  for (const char* b : fx::kAllBundles) {
    const std::string path = std::string(KELP_TEST_LV2_DIR) + "/" + b + ".lv2";
    EXPECT_EQ(checkLv2BundleFiles(path), "") << path;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/lv2", ec))
    EXPECT_EQ(checkLv2BundleFiles(entry.path().string()), "") << entry.path();

  const Folder dir;
  const std::string missing = (dir.path / "missing.lv2").string();
  fs::create_directories(missing);
  std::ofstream(missing + "/manifest.ttl") << fx::hostileManifest("missing", "gone.ttl");
  EXPECT_EQ(checkLv2BundleFiles(missing), "");
  EXPECT_EQ(checkLv2BundleFiles((dir.path / "no-bundle").string()), "");
}

}  // namespace
}  // namespace kelp::bridge
