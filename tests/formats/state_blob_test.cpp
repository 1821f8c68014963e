/*
 * Pins the byte layout of saved plugin states and the error text for each kind of damage.
 * encodeState writes magic, version, an optional format tag, two length-prefixed blocks and, for
 * tagged states, optional files. The tests compare that output with literal bytes, decode it
 * again, and apply tables of damages to a valid container. Those tables write at fixed offsets, so
 * a layout change means recomputing them too.
 */
#include "formats/state_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

namespace kelp::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites four bytes in place, lowest byte first: 100 becomes 64 00 00 00 in hex. The vector is
// not grown, so at + 4 must not exceed its size.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// A vector shortened by pop_back or resize keeps its spare capacity, where a read past the end
// could go unnoticed; hence the copy.
std::optional<StateBlob> decode(const Bytes& b, std::string& error) {
  // Exactly sized, so a read past the end leaves the allocation.
  auto exact = std::make_unique<uint8_t[]>(b.size());
  if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
  return decodeState(exact.get(), b.size(), error);
}

// The smallest container: four bytes of magic, four of version and a four-byte length for each
// empty block.
TEST(StateBlob, EmptyBlocksMakeTheSixteenByteContainer) {
  const Bytes bytes = encodeState(StateBlob{});
  EXPECT_EQ(bytes, (Bytes{'K', 'P', 'S', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::string error;
  auto back = decodeState(bytes, error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->component.empty());
  EXPECT_TRUE(back->controller.empty());
}

// The second length has no fixed place but follows the first block directly: at offset 15 behind
// three bytes, at 13 behind one.
TEST(StateBlob, BlocksFollowTheirLengths) {
  const Bytes bytes = encodeState(StateBlob{{0xAA, 0xBB, 0xCC}, {}});
  EXPECT_EQ(bytes, (Bytes{'K', 'P', 'S', 'T', 1, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0}));
  const Bytes both = encodeState(StateBlob{{1}, {2, 3}});
  EXPECT_EQ(both, (Bytes{'K', 'P', 'S', 'T', 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 2, 3}));
}

TEST(StateBlob, OtherFormatsCarryTheirTagInVersionTwo) {
  const Bytes bytes = encodeState(StateBlob{{0xAA}, {0xBB, 0xCC}, "lv2"});
  Bytes expected{'K', 'P', 'S', 'T', 2, 0, 0, 0};
  const Bytes tag{3, 0, 0, 0, 'l', 'v', '2'};
  const Bytes blocks{1, 0, 0, 0, 0xAA, 2, 0, 0, 0, 0xBB, 0xCC};
  expected.insert(expected.end(), tag.begin(), tag.end());
  expected.insert(expected.end(), blocks.begin(), blocks.end());
  EXPECT_EQ(bytes, expected);
  std::string error;
  auto back = decodeState(bytes, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->tag, "lv2");
  // Version 1 is the untagged one, as every earlier bridge wrote it.
  back = decodeState(encodeState(StateBlob{{1}, {}}), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->tag, "");
}

// An empty vector is how encodeState reports failure. It can't be mistaken for a state, since even
// empty blocks give sixteen bytes.
TEST(StateBlob, FormatsThatCannotBeTaggedEncodeToNothing) {
  // "vst3" is the name of the format whose states are untagged.
  for (const char* format : {"vst3", "LV2", "l v2", "a-b", "seventeen-letters"}) {
    EXPECT_TRUE(encodeState(StateBlob{{1}, {2}, format}).empty()) << format;
  }
}

// The tag must equal the reader's format in both directions, so lv2 refuses an untagged state too.
// The container's own checks come before that comparison.
TEST(StateBlob, AnInstanceRefusesTheStateOfAnotherFormat) {
  struct Row {
    const char* wrote;
    const char* reads;
    bool accepted;
  } rows[] = {{"", "", true}, {"lv2", "lv2", true}, {"", "lv2", false}, {"lv2", "", false}};
  for (const Row& r : rows) {
    std::string error;
    auto blob = decodeStateOf(encodeState(StateBlob{{7}, {}, r.wrote}), r.reads, error);
    EXPECT_EQ(blob.has_value(), r.accepted) << r.wrote << " into " << r.reads;
    if (!r.accepted) {
      EXPECT_EQ(error, kStateOfAnotherFormat);
    }
  }
  // A damaged container still says what is wrong with it.
  std::string error;
  EXPECT_FALSE(decodeStateOf(Bytes{1, 2, 3}, "lv2", error));
  EXPECT_EQ(error, "plugin state is not a KELP Plugin Bridge state");
}

// With a tag length of 11, the 14 bytes after that field leave 3, fewer than one block length
// takes. Adding 4 to a length of 4 GiB - 1 in 32 bits gives 3, which would pass a bounds check
// done that way.
TEST(StateBlob, TaggedDecodeRejectsWithTheFirstFailingCheck) {
  const std::string truncated = "plugin state is truncated";
  const std::string trailing = "plugin state has trailing bytes";
  const std::string badTag = "plugin state has an invalid format tag";
  // Every row damages the container of "lv2", component {1,2} and controller
  // {3} (26 bytes: tag length at 8, N1 at 15, N2 at 21).
  struct Row {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
  } rows[] = {
      {"tag length past the end", [](Bytes& b) { put32(b, 8, 100); }, truncated},
      {"tag length of 4 GiB - 1", [](Bytes& b) { put32(b, 8, 0xFFFFFFFFu); }, truncated},
      {"tag leaves no room for the lengths", [](Bytes& b) { put32(b, 8, 11); }, truncated},
      {"empty tag", [](Bytes& b) { put32(b, 8, 0); }, badTag},
      {"upper-case tag", [](Bytes& b) { b[12] = 'L'; }, badTag},
      {"tag vst3, which is never tagged",
       [](Bytes& b) {
         // The length grows to 4 and one byte is inserted to match, so N1 and N2 still line up and
         // only the tag's text is wrong.
         put32(b, 8, 4);
         b.insert(b.begin() + 12, 'x');
         std::memcpy(b.data() + 12, "vst3", 4);
       },
       badTag},
      {"N1 past the end", [](Bytes& b) { put32(b, 15, 9); }, truncated},
      {"N1 of 4 GiB - 1", [](Bytes& b) { put32(b, 15, 0xFFFFFFFFu); }, truncated},
      {"N2 past the end", [](Bytes& b) { put32(b, 21, 2); }, truncated},
      {"N2 short of the end", [](Bytes& b) { put32(b, 21, 0); }, trailing},
      {"last byte removed", [](Bytes& b) { b.pop_back(); }, truncated},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, trailing},
  };
  const Bytes valid = encodeState(StateBlob{{1, 2}, {3}, "lv2"});
  // 8 for magic and version, 4 + 3 for the tag, 4 + 2 and 4 + 1 for the blocks. With another size
  // the rows would damage the wrong bytes.
  ASSERT_EQ(valid.size(), 26u);
  for (const Row& r : rows) {
    Bytes b = valid;
    r.damage(b);
    std::string error;
    EXPECT_FALSE(decode(b, error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
}

// The checks run in this order: size and magic, version, lengths, leftover bytes. N1 of 10 exceeds
// the 9 bytes after it; 7 fits but leaves 2 where N2 needs 4, and 6 leaves 3.
TEST(StateBlob, DecodeRejectsWithTheFirstFailingCheck) {
  const std::string foreign = "plugin state is not a KELP Plugin Bridge state";
  const std::string version = "plugin state version is not supported";
  const std::string truncated = "plugin state is truncated";
  const std::string trailing = "plugin state has trailing bytes";
  // Every row damages the container of component {1,2,3} and controller {4,5}
  // (21 bytes, N2 at offset 15).
  struct Row {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
  } rows[] = {
      {"empty input", [](Bytes& b) { b.clear(); }, foreign},
      {"fifteen bytes with the magic", [](Bytes& b) { b.resize(15); }, foreign},
      {"wrong magic", [](Bytes& b) { b[0] = 'k'; }, foreign},
      {"a frame's magic",
       [](Bytes& b) {
         // Turns KPST into KPB1. The first two letters still match, so comparing those alone would
         // not be enough.
         b[2] = 'B';
         b[3] = '1';
       },
       foreign},
      {"version 3", [](Bytes& b) { put32(b, 4, 3); }, version},
      {"version 0 with a bad length too",
       [](Bytes& b) {
         put32(b, 4, 0);
         b.pop_back();
       },
       version},
      {"last byte removed", [](Bytes& b) { b.pop_back(); }, truncated},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, trailing},
      {"N1 past the end", [](Bytes& b) { put32(b, 8, 10); }, truncated},
      {"N1 of 4 GiB - 1", [](Bytes& b) { put32(b, 8, 0xFFFFFFFFu); }, truncated},
      {"N1 leaves no room for N2", [](Bytes& b) { put32(b, 8, 7); }, truncated},
      {"N1 ends inside N2", [](Bytes& b) { put32(b, 8, 6); }, truncated},
      {"N2 past the end", [](Bytes& b) { put32(b, 15, 3); }, truncated},
      {"N2 of 4 GiB - 1", [](Bytes& b) { put32(b, 15, 0xFFFFFFFFu); }, truncated},
      {"N2 short of the end", [](Bytes& b) { put32(b, 15, 1); }, trailing},
  };
  const Bytes valid = encodeState(StateBlob{{1, 2, 3}, {4, 5}});
  ASSERT_EQ(valid.size(), 21u);
  for (const Row& r : rows) {
    Bytes b = valid;
    r.damage(b);
    std::string error;
    EXPECT_FALSE(decode(b, error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
}

// The file block has its own magic and a count, then a length before each name and each file's
// data. Nothing is padded, and a file without data still writes its zero length.
TEST(StateBlob, FilesFollowTheBlocksOfATaggedStateOnly) {
  const StateBlob blob{{0xAA}, {}, "lv2", {{"a.wav", {1, 2}}, {"b", {}}}};
  Bytes expected = encodeState(StateBlob{{0xAA}, {}, "lv2"});
  const Bytes files{'F', 'I', 'L', 'E', 2, 0, 0, 0, 5, 0, 0, 0,   'a', '.', 'w', 'a',
                    'v', 2,   0,   0,   0, 1, 2, 1, 0, 0, 0, 'b', 0,   0,   0,   0};
  expected.insert(expected.end(), files.begin(), files.end());
  EXPECT_EQ(encodeState(blob), expected);
  std::string error;
  auto back = decode(expected, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, blob);

  // What cannot be read back the same is never written.
  const std::string longest(kMaxStateFileName, 'n');
  EXPECT_FALSE(encodeState(StateBlob{{}, {}, "lv2", {{longest, {}}}}).empty());
  std::vector<StateFile> many(kMaxStateFiles + 1);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i);
  const std::vector<StateFile> unwritable[] = {
      {{"", {}}},
      {{".", {}}},
      {{"..", {}}},
      {{"a/b", {}}},
      {{"/etc", {}}},
      {{std::string("a\0b", 3), {}}},
      {{longest + "n", {}}},
      {{"twice", {}}, {"twice", {}}},
      {{"big", Bytes(kMaxStateFileBytes / 2 + 1)}, {"bigger", Bytes(kMaxStateFileBytes / 2)}},
      many,
  };
  // Each entry breaks one rule on names, the number of files or their total size. With an even
  // limit the two big files come to one byte over it, though each fits alone.
  for (const std::vector<StateFile>& f : unwritable) {
    EXPECT_TRUE(encodeState(StateBlob{{}, {}, "lv2", f}).empty()) << f.front().name;
  }
  EXPECT_TRUE(encodeState(StateBlob{{}, {}, "", {{"a", {}}}}).empty());
}

// Bytes after the controller are read as files only behind a complete head with the right magic
// and a nonzero count; otherwise they are trailing. Past the head, running out of bytes is
// truncation, and bytes after the last counted file are trailing again.
TEST(StateBlob, FilesDecodeRejectsWithTheFirstFailingCheck) {
  const std::string truncated = "plugin state is truncated";
  const std::string trailing = "plugin state has trailing bytes";
  const std::string badName = "plugin state has an invalid file name";
  const std::string tooMany = "plugin state has too many files";
  // Every row damages the container of "lv2", empty blocks and the files
  // "ab" {7} and "c" {} (51 bytes: the block at 23, its count at 27, the first
  // name's length at 31, its data's at 37, the second name's length at 42).
  struct Row {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
  } rows[] = {
      {"another block", [](Bytes& b) { b[23] = 'f'; }, trailing},
      {"a block of no files",
       [](Bytes& b) {
         // Keeps the magic and the count and nothing behind them. Having no files is written by
         // leaving the block out, so a count of zero is refused.
         b.resize(31);
         put32(b, 27, 0);
       },
       trailing},
      {"a block cut in its head", [](Bytes& b) { b.resize(29); }, trailing},
      {"count beyond the limit", [](Bytes& b) { put32(b, 27, kMaxStateFiles + 1); }, tooMany},
      {"count beyond the files", [](Bytes& b) { put32(b, 27, 3); }, truncated},
      {"count short of the files", [](Bytes& b) { put32(b, 27, 1); }, trailing},
      {"name length past the end", [](Bytes& b) { put32(b, 31, 100); }, truncated},
      {"name length of 4 GiB - 1", [](Bytes& b) { put32(b, 31, 0xFFFFFFFFu); }, truncated},
      {"empty name",
       [](Bytes& b) {
         b.erase(b.begin() + 35, b.begin() + 37);
         put32(b, 31, 0);
       },
       badName},
      {"name with a slash", [](Bytes& b) { b[36] = '/'; }, badName},
      {"name \"..\"", [](Bytes& b) { b[35] = b[36] = '.'; }, badName},
      {"name with a NUL", [](Bytes& b) { b[35] = 0; }, badName},
      {"a name twice",
       [](Bytes& b) {
         // Makes the second name ab as well: b goes in behind the c at 46, which then becomes a,
         // and the length at 42 becomes 2.
         b.insert(b.begin() + 47, 'b');
         b[46] = 'a';
         put32(b, 42, 2);
       },
       badName},
      {"data length past the end", [](Bytes& b) { put32(b, 37, 100); }, truncated},
      {"data length of 4 GiB - 1", [](Bytes& b) { put32(b, 37, 0xFFFFFFFFu); }, truncated},
      {"last byte removed", [](Bytes& b) { b.pop_back(); }, truncated},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, trailing},
  };
  const Bytes valid = encodeState(StateBlob{{}, {}, "lv2", {{"ab", {7}}, {"c", {}}}});
  // 23 up to the file block, 8 for its head, 4 + 2 + 4 + 1 for ab and 4 + 1 + 4 for c.
  ASSERT_EQ(valid.size(), 51u);
  for (const Row& r : rows) {
    Bytes b = valid;
    r.damage(b);
    std::string error;
    EXPECT_FALSE(decode(b, error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
  // The files of a version 1 container are bytes it does not have.
  Bytes untagged = encodeState(StateBlob{});
  // The 28 bytes from offset 23 on are a valid file block, so only the version makes them
  // trailing.
  untagged.insert(untagged.end(), valid.begin() + 23, valid.end());
  std::string error;
  EXPECT_FALSE(decode(untagged, error));
  EXPECT_EQ(error, trailing);
  // Files together beyond the limit, each within it.
  const Bytes big = encodeState(StateBlob{{}, {}, "lv2", {{"a", Bytes(kMaxStateFileBytes)}}});
  Bytes over = big;
  const Bytes more{1, 0, 0, 0, 'b', 1, 0, 0, 0, 9};
  over.insert(over.end(), more.begin(), more.end());
  // The count must rise to 2, or the added file would be reported as trailing bytes before its
  // size matters.
  put32(over, 27, 2);
  EXPECT_FALSE(decode(over, error));
  EXPECT_EQ(error, tooMany);
}

TEST(StateBlob, RandomBlobsRoundTrip) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 200; ++round) {
    StateBlob blob;
    blob.component.resize(round == 0 ? 0 : rng() % 5000);
    blob.controller.resize(rng() % 3 == 0 ? 0 : rng() % 700);
    for (auto& b : blob.component) b = static_cast<uint8_t>(rng());
    for (auto& b : blob.controller) b = static_cast<uint8_t>(rng());
    // Odd rounds are tagged: multiples of three, such as 3 and 9, get a tag of sixteen characters,
    // the others lv2.
    if (round % 2) blob.tag = round % 3 ? "lv2" : "x1234567890abcde";
    const Bytes bytes = encodeState(blob);
    const size_t tag = blob.tag.empty() ? 0 : 4 + blob.tag.size();
    ASSERT_EQ(bytes.size(), 16 + tag + blob.component.size() + blob.controller.size());
    std::string error;
    auto back = decode(bytes, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, blob);
  }
}

}  // namespace
}  // namespace kelp::bridge
