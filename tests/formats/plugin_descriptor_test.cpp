/*
 * Checks how plugin descriptors and parameter records are turned into JSON and how descriptors are
 * read back. Reading is strict for text and boolean members, which throw on a wrong type, but
 * lenient for tags and channel counts, where unusable values are dropped. Writing gives sorted
 * keys and leaves out a channel count that is not known. The tests go through real JSON text with
 * parse and toJsonText, so escaping and number kinds are covered too.
 */
#include "formats/plugin_descriptor.h"

#include <gtest/gtest.h>

#include <random>

namespace kelp::bridge {
namespace {

// Parses text that a test expects to be valid. A failure is recorded with EXPECT_TRUE because the
// ASSERT macros cannot be used in a function that returns a value.
Json parse(const std::string& text) {
  Json j;
  std::string error;
  EXPECT_TRUE(parseJsonText(text, j, error)) << text;
  return j;
}

TEST(PluginDescriptor, FromEmptyObjectTakesDefaults) {
  const PluginDescriptor d = PluginDescriptor::fromJson(Json::object());
  EXPECT_EQ(d.format, "");
  EXPECT_EQ(d.uid, "");
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.vendor, "");
  EXPECT_EQ(d.version, "");
  EXPECT_EQ(d.category, "other");
  EXPECT_TRUE(d.tags.empty());
  EXPECT_TRUE(d.hasEditor);
  EXPECT_EQ(d.arch, "native");
  // An absent count means unknown, which is not the same as 0.
  EXPECT_FALSE(d.inputs.has_value());
  EXPECT_FALSE(d.outputs.has_value());
}

// Tags that are not strings are skipped one by one, so "Fx" and "Delay" survive in their order.
// Keys are case-sensitive: "Name" does not replace "name".
TEST(PluginDescriptor, FromJsonReadsPresentKeysAndIgnoresOthers) {
  const PluginDescriptor d = PluginDescriptor::fromJson(
      parse(R"({"format":"vst3","uid":"00FF","path":"/p/A.vst3","name":"A","vendor":"V","version":"1.2",)"
            R"("category":"effect","tags":["Fx",3,"Delay",null,{"x":1}],"hasEditor":false,"arch":"x86_64",)"
            R"("extra":[1,2],"Name":"not me"})"));
  EXPECT_EQ(d.format, "vst3");
  EXPECT_EQ(d.uid, "00FF");
  EXPECT_EQ(d.path, "/p/A.vst3");
  EXPECT_EQ(d.name, "A");
  EXPECT_EQ(d.vendor, "V");
  EXPECT_EQ(d.version, "1.2");
  EXPECT_EQ(d.category, "effect");
  EXPECT_EQ(d.tags, (std::vector<std::string>{"Fx", "Delay"}));
  EXPECT_FALSE(d.hasEditor);
  EXPECT_EQ(d.arch, "x86_64");
}

// A wrong type for tags gives an empty list, whereas a wrong type for a member such as name
// throws.
TEST(PluginDescriptor, TagsThatAreNotAnArrayAreIgnored) {
  for (const char* text : {R"({"tags":"Fx"})", R"({"tags":{"a":"Fx"}})", R"({"tags":7})", R"({"tags":null})"}) {
    EXPECT_TRUE(PluginDescriptor::fromJson(parse(text)).tags.empty()) << text;
  }
}

// Defaults apply only to missing keys, so an explicit null format throws. There is no conversion
// either: 1 is not taken as true.
TEST(PluginDescriptor, WrongTypesAndNonObjectsThrow) {
  const char* cases[] = {
      R"({"name":5})",
      R"({"format":null})",
      R"({"hasEditor":"yes"})",
      R"({"hasEditor":1})",
      R"({"arch":false})",
      R"({"category":["fx"]})",
      R"({"uid":{}})",
      R"([])",
      R"(null)",
      R"("vst3")",
  };
  for (const char* text : cases) {
    EXPECT_THROW(PluginDescriptor::fromJson(parse(text)), Json::type_error) << text;
  }
}

TEST(PluginDescriptor, ToJsonWritesAllKeysInByteOrder) {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = "ABCDEF0123456789ABCDEF0123456789";
  d.path = "/usr/lib/vst3/Z.vst3";
  d.name = "Zed \"Q\"";
  d.vendor = "Maker";
  d.version = "4.1.0";
  d.category = "effect";
  d.hasEditor = true;
  d.arch = "native";
  // Comparing the whole text fixes key order and escaping as well as the values. The tags key is
  // written even when the list is empty.
  EXPECT_EQ(toJsonText(d.toJson()),
            R"({"arch":"native","category":"effect","format":"vst3","hasEditor":true,"name":"Zed \"Q\"",)"
            R"("path":"/usr/lib/vst3/Z.vst3","tags":[],"uid":"ABCDEF0123456789ABCDEF0123456789",)"
            R"("vendor":"Maker","version":"4.1.0"})");
  d.tags = {"Fx", "EQ"};
  EXPECT_EQ(d.toJson()["tags"], parse(R"(["Fx","EQ"])"));
  // Known counts join the other keys; 0 (no such bus) is a count like any other.
  d.inputs = 0;
  d.outputs = 2;
  const Json j = d.toJson();
  // Ten keys are always written, and the two counts are added when they are set.
  EXPECT_EQ(j.size(), 12u);
  EXPECT_TRUE(j["inputs"].is_number_unsigned());
  EXPECT_EQ(j["inputs"], 0);
  EXPECT_EQ(j["outputs"], 2);
  d.inputs.reset();
  // An unset count leaves its key out altogether instead of writing null, and the other count is
  // unaffected.
  EXPECT_FALSE(d.toJson().contains("inputs"));
  EXPECT_EQ(d.toJson()["outputs"], 2);
}

// Only integers from 0 to 4294967295 count. Even 2.0 is refused, because it is parsed as a float,
// though readUint32 would accept a whole float. Anything else leaves the count unset without
// throwing.
TEST(PluginDescriptor, ChannelCountsAreReadOnlyWhenTheyAreCounts) {
  const struct {
    const char* value;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"0", 0u},
      {"2", 2u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"2.0", std::nullopt},
      {"2.5", std::nullopt},
      {"\"2\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[2]", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"name":"A","inputs":)") + c.value + R"(,"outputs":)" + c.value + "}";
    const PluginDescriptor d = PluginDescriptor::fromJson(parse(text));
    EXPECT_EQ(d.inputs, c.read) << text;
    EXPECT_EQ(d.outputs, c.read) << text;
    EXPECT_EQ(d.name, "A") << "a count that is not one must not cost the record: " << text;
  }
}

TEST(PluginDescriptor, RoundTripsThroughTextIncludingEmptyArch) {
  std::mt19937 rng(20261220);
  // Joins up to four random pieces, some of which need escaping in JSON. Multi-byte characters are
  // kept as whole pieces, so the result stays valid UTF-8 however they are joined.
  auto word = [&rng] {
    static const std::string pieces[] = {"",   "a",     "Z", " ", "\"", "\\", "/", "\xC3\xA9", "\xE2\x82\xAC",
                                         "\n", "x86_64"};
    std::string s;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    PluginDescriptor d;
    d.format = word();
    d.uid = word();
    d.path = word();
    d.name = word();
    d.vendor = word();
    d.version = word();
    d.category = word();
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) d.tags.push_back(word());
    d.hasEditor = rng() % 2;
    // Round 0 forces an empty arch, which must come back as empty and not as the default "native"
    // that a missing key gives.
    d.arch = round == 0 ? "" : word();
    // With and without counts, and with either alone.
    if (rng() % 3 != 0) d.inputs = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() : rng() % 9);
    // About a third of the rounds leave the count unset. Otherwise it is mostly 0 to 8, and
    // sometimes spans the full 32-bit range.
    if (rng() % 3 != 0) d.outputs = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() : rng() % 9);
    EXPECT_EQ(PluginDescriptor::fromJson(parse(toJsonText(d.toJson()))), d) << toJsonText(d.toJson());
  }
}

TEST(ParamInfo, ToJsonKeepsNumberKinds) {
  ParamInfo p;
  // The largest 32-bit id shows that it is written as unsigned; as a signed 32-bit number it would
  // come out as -1.
  p.id = 4294967295u;
  p.name = "Gain";
  p.units = "dB";
  p.defaultValue = 1.0;
  p.automatable = true;
  p.steps = -1;
  p.value = 0.0;
  p.text = "-inf dB";
  const Json j = p.toJson();
  EXPECT_TRUE(j["id"].is_number_unsigned());
  EXPECT_TRUE(j["default"].is_number_float());
  EXPECT_TRUE(j["value"].is_number_float());
  EXPECT_TRUE(j["steps"].is_number_integer());
  // is_number_integer is also true for unsigned values, so this second check is what proves that
  // steps is stored as signed.
  EXPECT_FALSE(j["steps"].is_number_unsigned());
  // Whole doubles keep their decimal point, so 1.0 does not turn into the integer 1 for whoever
  // reads the text.
  EXPECT_EQ(toJsonText(j), R"({"automatable":true,"default":1.0,"id":4294967295,"name":"Gain","steps":-1,)"
                           R"("text":"-inf dB","units":"dB","value":0.0})");

  // A fresh ParamInfo has defined values in all its fields, and its eight keys are written even
  // when they are empty or zero.
  ParamInfo zero;
  EXPECT_EQ(toJsonText(zero.toJson()),
            R"({"automatable":false,"default":0.0,"id":0,"name":"","steps":0,"text":"","units":"","value":0.0})");
}

}  // namespace
}  // namespace kelp::bridge
