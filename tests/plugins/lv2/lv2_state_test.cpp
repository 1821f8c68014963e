/*
 * Feeds small Turtle documents to Lv2State::pathsIn and compares the paths it returns, and the
 * success flag it sets, with what each spelling should give.
 */
#include "plugins/lv2/lv2_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

// Every way the Turtle of a state can write a path is found, resolved as the
// restore would resolve it, so that each can be checked before the restore.
TEST(Lv2State, PathsInTheTextAreFoundHoweverTheyAreWritten) {
  // Stops after a predicate, so each row must supply the object and the closing dot; directives
  // such as @prefix go in front of it.
  const std::string head = "<urn:s> a <http://lv2plug.in/ns/ext/presets#Preset> ;\n  <urn:k> ";
  struct Row {
    const char* what;
    std::string text;
    // Compared in order and by exact text: my%20a.wav is expected decoded, while the relative
    // literal ../a.wav stays as written.
    std::vector<std::string> paths;
  } rows[] = {
      {"a file URI", head + "<file:///home/u/a.wav> .", {"/home/u/a.wav"}},
      {"percent-encoded", head + "<file:///home/u/my%20a.wav> .", {"/home/u/my a.wav"}},
      {"a file URI with a host", head + "<file://host/etc/passwd> .", {"/etc/passwd"}},
      {"through a prefix", "@prefix f: <file:///etc/> .\n" + head + "f:passwd .", {"/etc/passwd"}},
      {"through the base", "@base <file:///etc/> .\n" + head + "<passwd> .", {"/etc/passwd"}},
      {"a typed literal", head + "\"../a.wav\"^^atom:Path .", {"../a.wav"}},
      {"typed in full", head + "\"/a\"^^<http://lv2plug.in/ns/ext/atom#Path> .", {"/a"}},
      {"typed by another prefix",
       "@prefix t: <http://lv2plug.in/ns/ext/atom#> .\n" + head + "\"/a\"^^t:Path .",
       {"/a"}},
      {"typed by an unknown prefix", head + "\"/a\"^^nowhere:Path .", {"/a"}},
      {"nested", head + "[ <urn:n> <file:///x> ] .", {"/x"}},
      {"no paths", head + "\"/a\" , <http://example.org/a> , \"1\"^^xsd:int .", {}},
  };
  for (const Row& r : rows) {
    // Starts false so that the check below passes only if the call sets it.
    bool ok = false;
    EXPECT_EQ(Lv2State::pathsIn(r.text, ok), r.paths) << r.what;
    EXPECT_TRUE(ok) << r.what;
  }
  // Starts true so that the call must clear it: the text breaks off inside an IRI, after a
  // complete statement naming /a.
  bool ok = true;
  Lv2State::pathsIn(head + "<file:///a> . <urn:t", ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace kelp::bridge
