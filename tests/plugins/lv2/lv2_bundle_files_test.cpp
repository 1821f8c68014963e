#include "plugins/lv2/lv2_bundle_files.h"
#include "plugins/lv2/lv2_discovery.h"

#include "fixtures/lv2/hostile_bundles.h"
#include "fixtures/lv2/lv2_fixture_ids.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = lv2fixtures;

struct Folder : testing::TempFolder {
  Folder() : TempFolder("kelp-lv2-files") {}
};

std::string nested(char open, char close, int levels) {
  return "<a> <b> " + std::string(static_cast<std::size_t>(levels), open) + "<c>" +
         std::string(static_cast<std::size_t>(levels), close) + " .";
}

TEST(Lv2BundleFiles, TurtleThatWouldCrashOrHangTheReaderIsNamed) {
  const TurtleHazard none = TurtleHazard::None;
  const TurtleHazard deep = TurtleHazard::TooDeep;
  const TurtleHazard open = TurtleHazard::OpenIri;
  const TurtleHazard nul = TurtleHazard::NulByte;
  struct Case {
    std::string text;
    TurtleHazard hazard;
  } cases[] = {
      {"", none},
      {"<a> <b> <c> .", none},
      {nested('[', ']', kMaxLv2Nesting), none},
      {nested('[', ']', kMaxLv2Nesting + 1), deep},
      {nested('(', ')', kMaxLv2Nesting + 1), deep},
      {"<a> <b> " + std::string(200, '[') + std::string(200, ']') + " , " + std::string(200, '[') +
           std::string(200, ']') + " .",
       none},  // depth, not count
      // Brackets that are not nesting: in strings, IRIs, comments, escapes.
      {"<a> <b> \"" + std::string(300, '[') + "\" .", none},
      {"<a> <b> '" + std::string(300, '(') + "' .", none},
      {"<a> <b> \"\"\"x\"\" \" ' \n" + std::string(300, '[') + "\"\"\" .", none},
      {"<a> <b> \"\\\"" + std::string(300, '[') + "\" .", none},
      {"<urn:" + std::string(300, '(') + "> <b> <c> .", none},
      {"# " + std::string(300, '[') + "\n<a> <b> <c> .", none},
      {"<a> <b> x:a\\[\\[\\[ .", none},
      // An IRI left open at the end, and what only looks like one.
      {"<a> <b> <c> .\n<d", open},
      {"@prefix x: <http://example.org/", open},
      {"<a> <b> \"a\"^^<x", open},
      {"<a> <b> \"<c\" .", none},
      {"# <c\n<a> <b> <c> .", none},
      {"<a> <b> \"\"\"<c\n\"\"\" .", none},
      // A string left open ends the text for the reader too.
      {"<a> <b> \"<c", none},
      {"<a> <b> \"x\n<c> <d> <e> .", none},  // a short string ends at its line
      {"<a> <b> \"x\n<c", open},
      // A NUL anywhere: the reader ends a comment at one and then spins.
      {std::string("<a> <b> <c> .\n# x\0<a> <b> <c> .\n", 32), nul},
      {std::string("<a> <b> \"\0\" .", 13), nul},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int>(lv2TurtleHazard(c.text)), static_cast<int>(c.hazard)) << c.text.substr(0, 80);
}

TEST(Lv2BundleFiles, TurtleParsesStrictlyAndGivesItsSeeAlsoFilesResolvedOnce) {
  const std::string base = "file:///b/x.lv2/manifest.ttl";
  const std::string rdfs = fx::kHostilePrefixes;
  struct Case {
    std::string text;
    bool parses;
    std::vector<std::string> files;
  } cases[] = {
      {"", true, {}},
      {rdfs + "<p> rdfs:seeAlso <data.ttl> , <sub/more%20data.ttl> .",
       true,
       {"/b/x.lv2/data.ttl", "/b/x.lv2/sub/more data.ttl"}},
      {"<p> <http://www.w3.org/2000/01/rdf-schema#seeAlso> <../other.lv2/d.ttl> .", true, {"/b/other.lv2/d.ttl"}},
      {"@prefix s: <http://www.w3.org/2000/01/rdf-schema#> . <p> s:seeAlso </abs.ttl>, <file:///dev/fd/0> .",
       true,
       {"/abs.ttl", "/dev/fd/0"}},
      {"@base <file:///elsewhere/> . <p> <http://www.w3.org/2000/01/rdf-schema#seeAlso> <d.ttl> .",
       true,
       {"/elsewhere/d.ttl"}},
      // Each once; other schemes, other predicates and literals are no files.
      {rdfs + "<p> rdfs:seeAlso <d.ttl> . <q> rdfs:seeAlso <d.ttl>, <http://example.org/x.ttl>, \"e.ttl\" ; "
              "lv2:binary <x.so> ; rdfs:comment <f.ttl> .",
       true,
       {"/b/x.lv2/d.ttl"}},
      // A file URI's host must be this one; an escape cut short stays as it is.
      {rdfs + "<p> rdfs:seeAlso <file://localhost/y.ttl>, <file://elsewhere/z.ttl>, <cut%4>, <cut%> .",
       true,
       {"/y.ttl", "/b/x.lv2/cut%4", "/b/x.lv2/cut%"}},
      // It stops at the first error, with what it found before it.
      {rdfs + "<p> rdfs:seeAlso <d.ttl> .\n<q> rdfs:seeAlso ]] .\n<r> rdfs:seeAlso <e.ttl> .",
       false,
       {"/b/x.lv2/d.ttl"}},
      {"<p> rdfs:seeAlso <d.ttl> .", true, {}},  // an undeclared prefix names nothing
      // A lenient reader skips the first line, then spins in the IRI left
      // open at the end; the strict one stops at once.
      {"\xff '''\n<a> <b> <c> .\n<d", false, {}},
      // Never given to the reader at all.
      {rdfs + "<p> rdfs:seeAlso <d.ttl> .\n<q", false, {}},
      {"<a> <b> " + std::string(20000, '[') + "<c>" + std::string(20000, ']') + " .", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files;
    EXPECT_EQ(lv2TurtleParses(c.text, base, &files), c.parses) << c.text.substr(0, 80);
    EXPECT_EQ(files, c.files) << c.text.substr(0, 80);
  }
}

TEST(Lv2BundleFiles, ABundleWithAFileTheReaderMustNotMeetIsRefusedByThatFile) {
  const Folder dir;
  const std::vector<fx::HostileBundle> hostile = fx::writeHostileBundles(dir.path.string());
  for (const fx::HostileBundle& b : hostile) {
    std::string error;
    EXPECT_TRUE(scanLv2Bundle(b.path, error).empty()) << b.path;
    EXPECT_EQ(error, b.error) << b.path;
  }

  // A link to a FIFO is judged by what it leads to.
  const std::string linked = (dir.path / "linked.lv2").string();
  fs::create_directories(linked);
  std::ofstream(linked + "/manifest.ttl") << fx::hostileManifest("linked", "data.ttl");
  fs::create_symlink(dir.path / "fifo.lv2/data.ttl", linked + "/data.ttl");
  std::string error;
  EXPECT_TRUE(scanLv2Bundle(linked, error).empty());
  EXPECT_EQ(error, linked + "/data.ttl: not a regular file");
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

// Data files that do not parse are no reason to refuse the bundle, but lilv
// may read only those that do; a manifest that does not parse refuses it.
TEST(Lv2BundleFiles, OnlyDataThatParsesIsForLilvAndHazardsAreNamed) {
  const Folder dir;
  const std::string bundle = (dir.path / "two.lv2").string();
  fs::create_directories(bundle);
  std::ofstream(bundle + "/manifest.ttl")
      << std::string(fx::kHostilePrefixes) + "<p> rdfs:seeAlso <good.ttl> .\n<q> rdfs:seeAlso <bad.ttl> .\n";
  std::ofstream(bundle + "/good.ttl") << "<p> <a> <b> .\n";
  std::ofstream(bundle + "/bad.ttl") << "<q> <a> ]] .\n";
  std::ofstream(bundle + "/empty.ttl").close();
  EXPECT_EQ(checkLv2BundleFiles(bundle), "");
  ASSERT_EQ(::mkfifo((bundle + "/fifo.ttl").c_str(), 0600), 0);
  std::ofstream(bundle + "/open.ttl") << "<p> <a> <b> .\n<q";
  struct Case {
    const char* file;
    const char* refused;
    bool parses;
  } cases[] = {
      {"manifest.ttl", "", true},
      {"good.ttl", "", true},
      {"empty.ttl", "", true},
      {"bad.ttl", "", false},
      {"gone.ttl", "", false},
      {"fifo.ttl", ": not a regular file", false},
      {"open.ttl", ": ends inside an IRI", false},
  };
  for (const Case& c : cases) {
    const Lv2DataFile checked = checkLv2DataFile(bundle + "/" + c.file);
    EXPECT_EQ(checked.refused, c.refused) << c.file;
    EXPECT_EQ(checked.parses, c.parses) << c.file;
  }

  std::ofstream(bundle + "/manifest.ttl", std::ios::trunc) << "<p> <a> ]] .\n";
  EXPECT_EQ(checkLv2BundleFiles(bundle), kLv2ManifestUnreadable);
}

}  // namespace
}  // namespace kelp::bridge
