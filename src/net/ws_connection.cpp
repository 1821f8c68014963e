#include "net/ws_connection.h"

#include "net/socket_io.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <sys/socket.h>

namespace kelp::bridge {

namespace {
constexpr std::size_t kReadBlock = 65536;
constexpr std::size_t kLargeReadBlock = 1 << 20;
constexpr std::size_t kMaxCloseReason = 120;  // keeps the close payload under 125 bytes
constexpr std::size_t kKeptCapacity = 4 << 20;
// How long close waits for a sender that holds the wire before giving up the
// close frame; an echoing peer drains even a 32 MiB frame far sooner.
constexpr std::chrono::seconds kCloseLockWait{3};

// Takes m within `wait` by polling try_lock. A timed mutex would do the same,
// but its timed lock (pthread_mutex_clocklock) is invisible to gcc 12's
// ThreadSanitizer, which then reports every later unlock as a fault.
bool lockWithin(std::mutex& m, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!m.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
// Above this a frame's header and payload go out by one sendmsg with two
// parts instead of being copied into one buffer first.
constexpr std::size_t kGatherAbove = 16384;
}  // namespace

WsConnection::WsConnection(std::int64_t socket, std::uint64_t maxMessageBytes)
    : socket_(socket), maxMessageBytes_(maxMessageBytes) {}

WsConnection::~WsConnection() {
  closed_.store(true);
  closeSocket(socket_);
}

void WsConnection::prime(std::vector<std::uint8_t> bytes) { inbound_.assign(bytes.begin(), bytes.end()); }

bool WsConnection::fill() {
  // recv writes straight into the buffer's tail, and for a large frame whose
  // header has arrived the buffer is sized once and read in bigger pieces, so
  // a big message costs one copy and few system calls on its way in.
  std::size_t want = kReadBlock;
  const std::uint64_t frameSize = announcedFrameSize(inbound_.data(), inbound_.size());
  if (frameSize > inbound_.size() && frameSize <= maxMessageBytes_ + 14) {
    const auto missing = static_cast<std::size_t>(frameSize - inbound_.size());
    if (inbound_.capacity() < frameSize) inbound_.reserve(static_cast<std::size_t>(frameSize));
    want = std::clamp(missing, kReadBlock, kLargeReadBlock);
  }
  const std::size_t old = inbound_.size();
  inbound_.resize(old + want);
  const long n = recvSome(socket_, inbound_.data() + old, want);
  inbound_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
  return n > 0;
}

bool WsConnection::receive(bool& isBinary, std::vector<std::uint8_t>& payload) {
  payload.clear();
  if (closed_.load()) return false;
  bool inMessage = false;
  ParsedFrame& frame = frame_;
  std::string error;
  for (;;) {
    const int r = parseFrame(inbound_.data(), inbound_.size(), true, maxMessageBytes_, frame, error);
    if (r < 0) {
      close(1002, error);
      return false;
    }
    if (r == 0) {
      if (!fill()) {
        closed_.store(true);
        return false;
      }
    } else {
      inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
      // Do not keep a 32 MiB buffer for the rest of a session after one big message.
      if (inbound_.empty() && inbound_.capacity() > kKeptCapacity) ReceiveBuffer().swap(inbound_);
      bool append = false;
      switch (frame.opcode) {
        case Opcode::Continuation:
          if (!inMessage) {
            close(1002, "unexpected continuation");
            return false;
          }
          append = true;
          break;
        case Opcode::Text:
        case Opcode::Binary:
          if (inMessage) {
            close(1002, "new message inside a fragmented one");
            return false;
          }
          isBinary = frame.opcode == Opcode::Binary;
          append = true;
          break;
        case Opcode::Close:
          close(1000, "");
          return false;
        case Opcode::Ping:
          sendFrame(Opcode::Pong, frame.payload.data(), frame.payload.size());
          break;
        case Opcode::Pong:
          break;
      }
      if (append) {
        if (payload.size() + frame.payload.size() > maxMessageBytes_) {
          close(1009, "message too big");
          return false;
        }
        if (payload.empty()) {
          payload.swap(frame.payload);  // frame_ keeps the caller's old buffer for the next frame
        } else {
          payload.insert(payload.end(), frame.payload.begin(), frame.payload.end());
        }
        if (frame.payload.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(frame.payload);
        inMessage = true;
        if (frame.fin) return true;
      }
    }
    if (closed_.load()) return false;
  }
}

void WsConnection::close(std::uint16_t code, const std::string& reason) {
  if (closed_.exchange(true)) return;
  std::vector<std::uint8_t> body;
  body.reserve(2 + kMaxCloseReason);
  body.push_back(static_cast<std::uint8_t>(code >> 8));
  body.push_back(static_cast<std::uint8_t>(code));
  body.insert(body.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(std::min(reason.size(), kMaxCloseReason)));
  const auto bytes = encodeServerFrame(Opcode::Close, body.data(), body.size());
  {
    // Never waits on a full socket: a peer that does not read gets no close frame.
    if (lockWithin(sendMutex_, kCloseLockWait)) {
      std::lock_guard<std::mutex> lock(sendMutex_, std::adopt_lock);
      sendAll(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    }
  }
  // Also wakes a sender stuck in send: its write now fails.
  ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
}

bool WsConnection::sendFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  if (closed_.load()) return false;
  const bool gather = size > kGatherAbove;
  const auto bytes = gather ? encodeFrameHeader(op, size, false, 0) : encodeServerFrame(op, data, size);
  std::lock_guard<std::mutex> lock(sendMutex_);
  // A close frame may have gone out while this thread waited for the lock;
  // nothing may follow it on the wire.
  if (closed_.load()) return false;
  const bool ok = gather ? sendAllGather(socket_, bytes.data(), bytes.size(), data, size)
                         : sendAll(socket_, bytes.data(), bytes.size());
  if (!ok) {
    closed_.store(true);
    return false;
  }
  return true;
}

bool WsConnection::sendText(const std::string& text) {
  return sendFrame(Opcode::Text, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool WsConnection::sendBinary(const std::vector<std::uint8_t>& bytes) {
  return sendFrame(Opcode::Binary, bytes.data(), bytes.size());
}

}  // namespace kelp::bridge
