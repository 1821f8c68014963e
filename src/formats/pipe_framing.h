#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

// What a pipe message carries.
enum class PipeKind : uint8_t {
  Json = 1,   // UTF-8 text of one compact JSON value
  Audio = 2,  // one binary audio frame
};

// A pipe message on the wire: L (uint32 little-endian, kind byte plus
// payload), the kind byte, then L - 1 payload bytes. L is 1..kMaxPipeLength:
// a 32 MiB message plus 16 bytes of slack.
inline constexpr uint32_t kMaxPipeLength = 33554448;
inline constexpr size_t kPipeHeaderBytes = 5;

// One received message: (kind, payload).
using PipeMessage = std::pair<PipeKind, std::vector<uint8_t>>;

// Frames one message in a buffer allocated once at its final size. The upper
// bound is not enforced here; the receiving PipeReader refuses larger ones.
std::vector<uint8_t> encodePipe(PipeKind kind, const std::vector<uint8_t>& payload);
std::vector<uint8_t> encodePipe(PipeKind kind, const std::string& payload);
std::vector<uint8_t> encodePipe(PipeKind kind, const uint8_t* payload, size_t length);

// Appends the 5-byte header of a message whose payload is `payloadLength`
// bytes, for callers that write the payload into the same buffer themselves.
void appendPipeHeader(PipeKind kind, size_t payloadLength, std::vector<uint8_t>& out);

// Collects bytes read from a pipe and hands out whole messages in order.
// After each read: feed() the bytes, then call next() until it returns
// nothing; a non-empty error means the stream is out of step for good.
// Not thread-safe: one reader thread owns it.
class PipeReader {
 public:
  // Appends received bytes.
  void feed(const uint8_t* data, size_t count);

  // The next complete message, or nothing when none is complete yet or the
  // stream is damaged. On damage sets error ("pipe message length out of
  // range" or "unknown pipe message kind") and does not advance, so every
  // later call reports the same; never clears error itself.
  std::optional<PipeMessage> next(std::string& error);

  // The same, but writes the message into `into`, reusing its payload's
  // capacity, so a steady audio stream allocates nothing per message.
  // Returns false where next() returns nothing.
  bool nextInto(PipeMessage& into, std::string& error);

  // Bytes held, handed-out ones not yet discarded included.
  size_t buffered() const { return buffer_.size(); }
  // Bytes received and not yet handed out.
  size_t pending() const { return buffer_.size() - consumed_; }

 private:
  std::vector<uint8_t> buffer_;
  // Bytes at the front of buffer_ that belong to messages already handed
  // out; they are dropped lazily so that a steady stream costs one copy per
  // message rather than a move of the rest on every message.
  uint64_t consumed_ = 0;
};

}  // namespace kelp::bridge
