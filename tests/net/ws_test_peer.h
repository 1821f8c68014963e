#pragma once

// The far end of a socket, speaking raw WebSocket frames, for tests that need
// to send what a well-behaved client never would.

#include "net/frame_codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kelp::bridge::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A client frame with any FIN bit, masked unless told otherwise.
inline Bytes clientFrame(Opcode op, const Bytes& payload, bool fin = true, bool mask = true) {
  Bytes f = encodeFrame(op, payload.data(), payload.size(), mask, 0x11223344);
  if (!fin) f[0] &= 0x7F;
  return f;
}

struct ClosePayload {
  int code = -1;
  std::string reason;
};

class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }

  void send(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "peer send failed";
      off += static_cast<std::size_t>(n);
    }
  }
  void send(const std::string& s) { send(bytesOf(s)); }

  // The next frame, or nothing at end of stream or after the deadline.
  // requireMask reads as a server would (the peer is then a client).
  std::optional<ParsedFrame> next(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                  bool requireMask = false) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      ParsedFrame f;
      std::string error;
      const int r = parseFrame(buf_.data(), buf_.size(), requireMask, std::uint64_t{1} << 32, f, error);
      if (r < 0) {
        ADD_FAILURE() << "bad frame: " << error;
        return std::nullopt;
      }
      if (r == 1) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(f.consumed));
        return f;
      }
      if (!readSome(until)) return std::nullopt;
    }
  }

  // Reads raw bytes until the text holds marker (for HTTP answers).
  std::string readUntil(const std::string& marker, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const std::string text(buf_.begin(), buf_.end());
      const auto at = text.find(marker);
      if (at != std::string::npos) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at + marker.size()));
        return text.substr(0, at + marker.size());
      }
      if (!readSome(until)) return text;
    }
  }

  // True when the stream ends (after any remaining bytes) before the deadline.
  bool seesEndOfStream(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (readSome(until)) {}
    return eof_;
  }

  static ClosePayload closeOf(const ParsedFrame& f) {
    ClosePayload c;
    if (f.payload.size() >= 2) {
      c.code = (f.payload[0] << 8) | f.payload[1];
      c.reason.assign(f.payload.begin() + 2, f.payload.end());
    }
    return c;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    std::uint8_t block[65536];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.insert(buf_.end(), block, block + n);
    return true;
  }

  int fd_;
  Bytes buf_;
  bool eof_ = false;
};

}  // namespace kelp::bridge::test
