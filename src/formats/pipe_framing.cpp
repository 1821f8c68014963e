#include "formats/pipe_framing.h"

#include "formats/little_endian.h"

#include <cstring>

namespace kelp::bridge {

namespace {

// Handed-out bytes are dropped once there is more than this much of them and
// the unread rest is smaller, so compaction moves less than it frees.
constexpr uint64_t kCompactAfter = 1048576;
// Storage kept across compactions: enough for a steady stream of audio
// frames to need no new allocation, little enough that one huge message does
// not pin its memory for the life of the pipe.
constexpr size_t kKeepCapacity = size_t{8} * 1048576;

}  // namespace

void appendPipeHeader(PipeKind kind, size_t payloadLength, std::vector<uint8_t>& out) {
  // An oversize payload is not refused here; its length wraps only above
  // 4 GiB, far beyond anything the receiver would accept anyway.
  le::append32(out, static_cast<uint32_t>(payloadLength + 1));
  out.push_back(static_cast<uint8_t>(kind));
}

std::vector<uint8_t> encodePipe(PipeKind kind, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(kPipeHeaderBytes + length);
  appendPipeHeader(kind, length, out);
  out.insert(out.end(), payload, payload + length);
  return out;
}

std::vector<uint8_t> encodePipe(PipeKind kind, const std::vector<uint8_t>& payload) {
  return encodePipe(kind, payload.data(), payload.size());
}

std::vector<uint8_t> encodePipe(PipeKind kind, const std::string& payload) {
  return encodePipe(kind, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

void PipeReader::feed(const uint8_t* data, size_t count) {
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + count);
}

std::optional<PipeMessage> PipeReader::next(std::string& error) {
  PipeMessage message;
  if (!nextInto(message, error)) return std::nullopt;
  return message;
}

bool PipeReader::nextInto(PipeMessage& into, std::string& error) {
  const size_t unread = buffer_.size() - consumed_;
  // The kind byte must have arrived too before the length is judged.
  if (unread <= 4) return false;
  const uint8_t* p = buffer_.data() + consumed_;
  const uint32_t length = le::load32(p);
  if (length < 1 || length > kMaxPipeLength) {
    error = "pipe message length out of range";
    return false;
  }
  if (unread < static_cast<size_t>(length) + 4) return false;
  const uint8_t kind = p[4];
  if (kind != static_cast<uint8_t>(PipeKind::Json) && kind != static_cast<uint8_t>(PipeKind::Audio)) {
    error = "unknown pipe message kind";
    return false;
  }

  into.first = static_cast<PipeKind>(kind);
  into.second.assign(p + 5, p + 4 + length);
  consumed_ += static_cast<uint64_t>(length) + 4;

  const uint64_t rest = buffer_.size() - consumed_;
  if (consumed_ > kCompactAfter && rest < consumed_) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, rest);
    buffer_.resize(rest);
    if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
    consumed_ = 0;
  }
  return true;
}

}  // namespace kelp::bridge
