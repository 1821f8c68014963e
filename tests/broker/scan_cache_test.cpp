/*
 * Checks the JSON text form of the scan cache in both directions: one test writes a cache with
 * scanCacheText and reads it back through parseScanCache, and two feed the parser hand-written
 * text. Together they pin where the parser fills gaps with defaults and where it rejects the whole
 * text. A rejection must leave the caller's cache empty.
 */
#include "broker/scan_cache.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

PluginDescriptor descriptor(const std::string& uid) {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = uid;
  d.path = "/p/A.vst3";
  // Two bytes of UTF-8 for one accented letter, so the round trip below also covers text outside
  // ASCII.
  d.name = "A \xc3\xa9";
  d.category = "effect";
  d.tags = {"Fx"};
  d.hasEditor = false;
  d.arch = "native";
  return d;
}

TEST(ScanCache, WritesCompactSortedTextAndReadsItBack) {
  ScanCache cache;
  // B goes in first, yet the text below must start with A: modules are written in key order.
  cache["/p/B.vst3"] = {7, {}, "crashed while loading"};
  cache["/p/A.vst3"] = {1700000000, {descriptor("01"), descriptor("02")}, ""};
  const std::string text = scanCacheText(cache);
  EXPECT_EQ(text.rfind(R"({"modules":{"/p/A.vst3":{"error":"","mtime":1700000000,"plugins":[{"arch":"native",)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"("/p/B.vst3":{"error":"crashed while loading","mtime":7,"plugins":[]}},"version":1})"),
            std::string::npos)
      << text;

  ScanCache back;
  ASSERT_TRUE(parseScanCache(text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["/p/A.vst3"].mtime, 1700000000u);
  EXPECT_EQ(back["/p/A.vst3"].plugins, cache["/p/A.vst3"].plugins);
  EXPECT_EQ(back["/p/B.vst3"].error, "crashed while loading");
  EXPECT_TRUE(back["/p/B.vst3"].plugins.empty());
}

TEST(ScanCache, ReadsLenientLayouts) {
  struct Case {
    const char* text;
    std::size_t entries;
  } cases[] = {
      {"{}", 0},  // no "modules"
      {R"({"modules":null})", 0},
      {R"({"version":99,"modules":{"/a":{}}})", 1},  // another version, empty entry
      {R"({"modules":[{"mtime":3},{}]})", 2},        // an array: keyed by index
      {R"({"modules":{"/a":{"plugins":[{}],"extra":true}}})", 1},
  };
  for (const auto& c : cases) {
    ScanCache out;
    EXPECT_TRUE(parseScanCache(c.text, out)) << c.text;
    EXPECT_EQ(out.size(), c.entries) << c.text;
  }
  ScanCache out;
  ASSERT_TRUE(parseScanCache(R"({"modules":[{"mtime":3},{"error":"x"}]})", out));
  // Array elements get their index as key, "0" and "1"; the values differ from the defaults, so a
  // blank entry inserted by operator[] would fail here.
  EXPECT_EQ(out["0"].mtime, 3u);
  EXPECT_EQ(out["1"].error, "x");
  ASSERT_TRUE(parseScanCache(R"({"modules":{"/a":{"plugins":[{}]}}})", out));
  EXPECT_EQ(out["/a"].plugins.at(0).category, "other");
  EXPECT_EQ(out["/a"].mtime, 0u);
}

// A damaged file keeps nothing, not even the entries read before the damage.
TEST(ScanCache, DamagedTextGivesAnEmptyCache) {
  // An mtime has to be a whole number of at least 0, so "12", -1 and 1.5 each fail the parse.
  const char* damaged[] = {
      "",
      "not json",
      "[]",
      R"({"modules":"x"})",
      R"({"modules":5})",
      R"({"modules":{"/a":{"mtime":1},"/b":"entry"}})",
      R"({"modules":{"/a":{"mtime":1},"/b":{"mtime":"12"}}})",
      R"({"modules":{"/a":{"mtime":-1}}})",
      R"({"modules":{"/a":{"mtime":1.5}}})",
      R"({"modules":{"/a":{"error":3}}})",
      R"({"modules":{"/a":{"plugins":{}}}})",
      R"({"modules":{"/a":{"plugins":["x"]}}})",
      R"({"modules":{"/a":{"mtime":1},"/b":{"plugins":[{"name":5}]}}})",
      R"({"modules":{"/a":{}}} trailing)",
  };
  for (const char* text : damaged) {
    ScanCache out;
    // Put in beforehand so that an empty result proves the parser cleared the cache, not merely
    // that it added nothing.
    out["/stale"] = {};
    EXPECT_FALSE(parseScanCache(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

}  // namespace
}  // namespace kelp::bridge
