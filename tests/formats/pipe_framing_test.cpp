/*
 * Checks the framing of pipe messages and the reader that puts them back together. A message is a
 * four-byte little-endian length, a kind byte and the payload, and the length counts the kind
 * byte. Bytes go in through feed in pieces of any size, and next is then called until it returns
 * nothing, which means either that more bytes are needed or, if the error text is set, that the
 * stream is broken. Errors are permanent for a reader. The last tests bound how many handed-out
 * bytes it may keep in its buffer.
 */
#include "formats/pipe_framing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <random>

namespace kelp::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the five leading bytes by hand, so that tests can state lengths the encoder would not
// produce, such as 0. The length is written as given and must already include the kind byte.
Bytes prefix(uint32_t length, uint8_t kind) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24), kind};
}

// Feeds bytes and drains the reader as a pipe owner does after each read.
std::vector<PipeMessage> feedAndDrain(PipeReader& reader, const Bytes& bytes, std::string& error) {
  // Callers pass temporaries, so the reader has to keep its own copy of the bytes for messages
  // completed by a later feed.
  reader.feed(bytes.data(), bytes.size());
  std::vector<PipeMessage> out;
  while (auto m = reader.next(error)) out.push_back(std::move(*m));
  return out;
}

TEST(PipeFraming, EncodesLengthKindAndPayload) {
  // Two payload bytes and the kind byte make a length of 3.
  EXPECT_EQ(encodePipe(PipeKind::Json, std::string("{}")), (Bytes{0x03, 0, 0, 0, 0x01, 0x7B, 0x7D}));
  EXPECT_EQ(encodePipe(PipeKind::Audio, Bytes{}), (Bytes{0x01, 0, 0, 0, 0x02}));
  const Bytes payload(300, 0xAB);
  Bytes framed = encodePipe(PipeKind::Audio, payload);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 5), prefix(301, 2));
  EXPECT_EQ(Bytes(framed.begin() + 5, framed.end()), payload);

  Bytes built;
  // Takes the payload size without the kind byte and adds that byte itself: 300 becomes 301 in the
  // header.
  appendPipeHeader(PipeKind::Audio, payload.size(), built);
  built.insert(built.end(), payload.begin(), payload.end());
  EXPECT_EQ(built, framed);
}

TEST(PipeFraming, EmptyPayloadComesBackWithItsKind) {
  PipeReader reader;
  std::string error;
  auto got = feedAndDrain(reader, encodePipe(PipeKind::Audio, Bytes{}), error);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, PipeKind::Audio);
  EXPECT_TRUE(got[0].second.empty());
  EXPECT_EQ(error, "");
}

// Tries each way to cut the 28 bytes into three feeds, including cuts inside the length field.
// Since j stops before the end, the last feed has at least one byte, and the message may appear
// only then. Equal indexes make the middle feed empty, which must do no harm.
TEST(PipeFraming, ThreeFeedsYieldOneMessageOnlyAtTheEnd) {
  const Bytes whole = encodePipe(PipeKind::Json, std::string(R"({"cmd":"params","id":7})"));
  for (std::ptrdiff_t i = 0; i < std::ssize(whole); ++i) {
    for (std::ptrdiff_t j = i; j < std::ssize(whole); ++j) {
      PipeReader reader;
      std::string error;
      ASSERT_TRUE(feedAndDrain(reader, Bytes(whole.begin(), whole.begin() + i), error).empty());
      ASSERT_TRUE(feedAndDrain(reader, Bytes(whole.begin() + i, whole.begin() + j), error).empty());
      auto got = feedAndDrain(reader, Bytes(whole.begin() + j, whole.end()), error);
      ASSERT_EQ(got.size(), 1u) << i << "," << j;
      EXPECT_EQ(got[0].first, PipeKind::Json);
      EXPECT_EQ(std::string(got[0].second.begin(), got[0].second.end()), R"({"cmd":"params","id":7})");
      EXPECT_EQ(error, "");
      EXPECT_EQ(reader.pending(), 0u);
    }
  }
}

TEST(PipeFraming, MessagesInOneFeedComeOutInOrder) {
  Bytes both = encodePipe(PipeKind::Json, std::string("1"));
  const Bytes second = encodePipe(PipeKind::Audio, Bytes{9, 8, 7});
  both.insert(both.end(), second.begin(), second.end());
  both.push_back(0x10);  // the start of a third
  PipeReader reader;
  std::string error;
  auto got = feedAndDrain(reader, both, error);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (PipeMessage{PipeKind::Json, Bytes{'1'}}));
  EXPECT_EQ(got[1], (PipeMessage{PipeKind::Audio, Bytes{9, 8, 7}}));
  // The lone byte of the third message is kept for the next feed and is not an error.
  EXPECT_EQ(reader.pending(), 1u);
  EXPECT_EQ(error, "");
}

// Four bytes hold the whole length, but the reader waits for the fifth before it judges. Length 0
// is refused because the kind byte alone makes 1. The maximum itself is valid, so the reader just
// waits for the rest.
TEST(PipeFraming, LengthIsJudgedOnceTheKindByteIsThere) {
  struct Row {
    uint32_t length;
    std::string error;
  } rows[] = {
      {0, "pipe message length out of range"},
      {kMaxPipeLength + 1, "pipe message length out of range"},
      {0xFFFFFFFFu, "pipe message length out of range"},
      {kMaxPipeLength, ""},
      {1000, ""},
  };
  for (const Row& r : rows) {
    PipeReader reader;
    std::string error;
    Bytes head = prefix(r.length, 1);
    EXPECT_TRUE(feedAndDrain(reader, Bytes(head.begin(), head.begin() + 4), error).empty());
    EXPECT_EQ(error, "") << "four bytes are not judged: " << r.length;
    EXPECT_TRUE(feedAndDrain(reader, Bytes(head.begin() + 4, head.end()), error).empty());
    EXPECT_EQ(error, r.error) << r.length;
    if (!r.error.empty()) {
      // The reader stays where it is: more bytes do not help.
      std::string again;
      EXPECT_TRUE(feedAndDrain(reader, encodePipe(PipeKind::Json, std::string("{}")), again).empty());
      EXPECT_EQ(again, r.error);
    }
  }
}

TEST(PipeFraming, LargestMessageIsAccepted) {
  PipeReader reader;
  std::string error;
  // One less than the limit, as the kind byte takes up the remaining one. The marks at both ends
  // would reveal a payload that is shifted or cut.
  Bytes payload(kMaxPipeLength - 1);
  payload.front() = 1;
  payload.back() = 2;
  const Bytes framed = encodePipe(PipeKind::Json, payload);
  // Holding back the last byte shows that a message of the largest size is still not handed out
  // early.
  reader.feed(framed.data(), framed.size() - 1);
  EXPECT_FALSE(reader.next(error));
  EXPECT_EQ(error, "");
  reader.feed(&framed.back(), 1);
  auto got = reader.next(error);
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(got->second, payload);
}

// A bad length is reported from the first five bytes, but a bad kind only when the last payload
// byte has arrived. Asking again repeats the error, so the message is not skipped.
TEST(PipeFraming, UnknownKindIsReportedOnceTheMessageIsComplete) {
  for (uint8_t kind : {uint8_t{0}, uint8_t{3}, uint8_t{255}}) {
    PipeReader reader;
    std::string error;
    Bytes framed = encodePipe(PipeKind::Json, std::string("abc"));
    framed[4] = kind;
    EXPECT_TRUE(feedAndDrain(reader, Bytes(framed.begin(), framed.end() - 1), error).empty());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(feedAndDrain(reader, Bytes(framed.end() - 1, framed.end()), error).empty());
    EXPECT_EQ(error, "unknown pipe message kind");
    std::string again;
    EXPECT_FALSE(reader.next(again));
    EXPECT_EQ(again, "unknown pipe message kind");
  }
}

TEST(PipeFraming, ErrorAfterGoodMessagesKeepsThoseMessages) {
  Bytes stream = encodePipe(PipeKind::Json, std::string("a"));
  const Bytes bad = prefix(0, 1);
  stream.insert(stream.end(), bad.begin(), bad.end());
  PipeReader reader;
  std::string error;
  // A single drain gives both results: the good message is returned and the error is set by the
  // call that ends the loop.
  auto got = feedAndDrain(reader, stream, error);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(error, "pipe message length out of range");
}

// A long stream of audio-sized messages read in pipe-sized chunks, with
// messages of random size mixed in: every message comes out whole and in
// order, and the handed-out bytes the reader keeps stay bounded by the
// compaction rule (never a growing backlog).
TEST(PipeFraming, RandomStreamInRandomChunksComesOutWhole) {
  std::mt19937 rng(99);
  std::vector<PipeMessage> sent;
  Bytes stream;
  for (int i = 0; i < 6000; ++i) {
    // The usual payload size. Every 97th message may instead reach almost 3 MB and so span many
    // reads, and other multiples of 5 stay below 64 bytes and may be empty.
    size_t size = 1059;
    if (i % 97 == 0)
      size = rng() % 3000000;
    else if (i % 5 == 0)
      size = rng() % 64;
    PipeMessage m{rng() % 2 ? PipeKind::Json : PipeKind::Audio, Bytes(size)};
    for (auto& b : m.second) b = static_cast<uint8_t>(rng());
    const Bytes framed = encodePipe(m.first, m.second);
    stream.insert(stream.end(), framed.begin(), framed.end());
    sent.push_back(std::move(m));
  }
  PipeReader reader;
  std::string error;
  std::vector<PipeMessage> got;
  size_t at = 0;
  while (at < stream.size()) {
    // About a third of the reads bring 1 to 16 bytes, which often splits a header; the others
    // bring up to 64 KiB.
    const size_t chunk = std::min<size_t>(stream.size() - at, rng() % 3 == 0 ? 1 + rng() % 16 : 65536);
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
    auto part = feedAndDrain(reader, Bytes(from, from + static_cast<std::ptrdiff_t>(chunk)), error);
    at += chunk;
    ASSERT_EQ(error, "");
    for (auto& m : part) got.push_back(std::move(m));
    // What is kept beyond the unread bytes is either under the 1 MiB
    // threshold or no more than the unread bytes themselves.
    const size_t handedOut = reader.buffered() - reader.pending();
    EXPECT_LE(handedOut, std::max<size_t>(1048576, reader.pending())) << at;
  }
  EXPECT_EQ(reader.pending(), 0u);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
}

TEST(PipeFraming, CompactionDropsHandedOutBytes) {
  // 1100 KiB handed out, then a partial message: the next message taken
  // triggers compaction since its rest is smaller than what was consumed.
  PipeReader reader;
  std::string error;
  // With its header this message takes 1126405 bytes, which is over the 1048576-byte threshold.
  Bytes stream = encodePipe(PipeKind::Audio, Bytes(size_t{1100} * 1024));
  const Bytes small = encodePipe(PipeKind::Json, std::string("{}"));
  stream.insert(stream.end(), small.begin(), small.begin() + 3);
  EXPECT_EQ(feedAndDrain(reader, stream, error).size(), 1u);
  // Only the three bytes of the partial message remain, so the large one has left the buffer.
  EXPECT_EQ(reader.buffered(), 3u);
  EXPECT_EQ(reader.pending(), 3u);
  auto got = feedAndDrain(reader, Bytes(small.begin() + 3, small.end()), error);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, (Bytes{'{', '}'}));
  EXPECT_EQ(error, "");
  // Everything handed out: the next feed starts from an empty buffer.
  const Bytes one = encodePipe(PipeKind::Json, std::string("1"));
  feedAndDrain(reader, Bytes(one.begin(), one.begin() + 2), error);
  // The seven bytes of the previous message are gone although they are far below the threshold: a
  // fully read buffer is emptied whatever its size.
  EXPECT_EQ(reader.buffered(), 2u);
}

}  // namespace
}  // namespace kelp::bridge
