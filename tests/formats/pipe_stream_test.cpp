#include "formats/pipe_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace kelp::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// A pipe that gives its chunks one read at a time, then the end; it counts
// the reads made of it.
struct ScriptedPipe {
  std::deque<Bytes> chunks;
  int reads = 0;

  uint64_t operator()(uint8_t* buffer, size_t capacity) {
    ++reads;
    EXPECT_EQ(capacity, kPipeReadChunk);
    if (chunks.empty()) return 0;
    const Bytes chunk = std::move(chunks.front());
    chunks.pop_front();
    EXPECT_LE(chunk.size(), capacity);
    std::memcpy(buffer, chunk.data(), chunk.size());
    return chunk.size();
  }
};

// The bytes cut into chunks of `size` (the last one shorter).
std::deque<Bytes> cut(const Bytes& bytes, size_t size) {
  std::deque<Bytes> chunks;
  for (size_t at = 0; at < bytes.size(); at += size)
    chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + size)));
  return chunks;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kJson = encodePipe(PipeKind::Json, std::string(R"({"event":"ready"})"));
const Bytes kAudio = encodePipe(PipeKind::Audio, Bytes(300, 0xA5));
const Bytes kEmpty = encodePipe(PipeKind::Audio, Bytes{});

TEST(PipeStream, HandsOutEveryMessageOnceInOrderHoweverTheReadsFall) {
  const Bytes stream = concat({kJson, kAudio, kEmpty, kJson});
  for (size_t size : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(size);
    ScriptedPipe pipe{cut(stream, size)};
    std::vector<PipeMessage> seen;
    std::string error = "left alone";
    const PipeEnd end = readPipe(
        pipe,
        [&](PipeMessage& m) {
          seen.push_back(m);
          return true;
        },
        error);
    EXPECT_EQ(end, PipeEnd::Closed);
    EXPECT_EQ(error, "left alone");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (PipeMessage{PipeKind::Json, Bytes(kJson.begin() + 5, kJson.end())}));
    EXPECT_EQ(seen[1], (PipeMessage{PipeKind::Audio, Bytes(300, 0xA5)}));
    EXPECT_EQ(seen[2], (PipeMessage{PipeKind::Audio, Bytes{}}));
    EXPECT_EQ(seen[3], seen[0]);
  }
}

// Each read is handed out in full before the next one is made, and a handler
// that wants no more is given no more and causes no further read.
TEST(PipeStream, StopsWhenTheHandlerSaysSo) {
  ScriptedPipe pipe{{concat({kJson, kAudio}), kJson}};
  int handled = 0;
  std::string error;
  EXPECT_EQ(readPipe(
                pipe, [&](PipeMessage&) { return ++handled < 2; }, error),
            PipeEnd::Stopped);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(pipe.reads, 1);
  EXPECT_EQ(pipe.chunks.size(), 1u);
  EXPECT_EQ(error, "");
}

TEST(PipeStream, ADamagedStreamEndsAfterTheMessagesBeforeIt) {
  const Bytes badLength = {0, 0, 0, 0, 1};
  const Bytes badKind = {1, 0, 0, 0, 9};
  struct Case {
    const char* what;
    Bytes damage;
    OnDamage onDamage;
    const char* error;
    int reads;  // of the four chunks and the end
  } cases[] = {
      {"length, stop", badLength, OnDamage::Stop, "pipe message length out of range", 2},
      {"kind, stop", badKind, OnDamage::Stop, "unknown pipe message kind", 2},
      {"length, read to the end", badLength, OnDamage::ReadToEnd, "pipe message length out of range", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good message, then one that is damaged, then bytes that would frame
    // as messages again: nothing after the damage is handed out.
    ScriptedPipe pipe{{kAudio, concat({kJson, c.damage}), kJson, kJson}};
    int handled = 0;
    std::string error;
    EXPECT_EQ(readPipe(
                  pipe, [&](PipeMessage&) { return ++handled > 0; }, error, c.onDamage),
              PipeEnd::Damaged);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(pipe.reads, c.reads);
  }
}

// The host's audio path counts on this: blocks of one size reuse the one
// message and its payload's storage.
TEST(PipeStream, ReusesTheMessageAndItsPayloadStorage) {
  ScriptedPipe pipe{{kAudio, concat({kAudio, kAudio}), kEmpty, kAudio}};
  std::vector<const PipeMessage*> messages;
  std::vector<const uint8_t*> payloads;
  std::string error;
  readPipe(
      pipe,
      [&](PipeMessage& m) {
        messages.push_back(&m);
        if (!m.second.empty()) payloads.push_back(m.second.data());
        return true;
      },
      error);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), messages[0]), 5);
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), payloads[0]), 4);
}

}  // namespace
}  // namespace kelp::bridge
