#include "net/ws_connection.h"

#include "net/lingering_close.h"
#include "net/socket_io.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>
#include <sys/socket.h>

namespace kelp::bridge {

namespace {
constexpr std::size_t kReadBlock = 65536;
constexpr std::size_t kLargeReadBlock = 1 << 20;
constexpr std::size_t kMaxCloseReason = 120;  // keeps the close payload under 125 bytes
constexpr std::size_t kKeptCapacity = 4 << 20;
constexpr std::size_t kMaxFrameHeader = 14;  // 2 bytes, an 8-byte length and the mask key

bool isDataOpcode(std::uint8_t firstByte) { return (firstByte & 0x0F) <= 2; }

// Whether the frame at the front of the buffer, once its length has arrived,
// would take a message that already holds `held` bytes beyond maxBytes.
bool announcesTooMuch(const ReceiveBuffer& inbound, std::size_t held, std::uint64_t maxBytes) {
  std::uint64_t length = 0;
  if (!announcedPayloadLength(inbound.data(), inbound.size(), length) || !isDataOpcode(inbound[0])) return false;
  return length > maxBytes || held + length > maxBytes;
}

std::vector<std::uint8_t> closeFrame(std::uint16_t code, const std::string& reason) {
  std::vector<std::uint8_t> body;
  body.reserve(2 + kMaxCloseReason);
  body.push_back(static_cast<std::uint8_t>(code >> 8));
  body.push_back(static_cast<std::uint8_t>(code));
  body.insert(body.end(), reason.begin(),
              reason.begin() + static_cast<std::ptrdiff_t>(std::min(reason.size(), kMaxCloseReason)));
  return encodeServerFrame(Opcode::Close, body.data(), body.size());
}

// How long a connection let go of waits itself for the peer to take its last
// frames (a background thread may wait longer, see endWhenDelivered).
constexpr std::chrono::milliseconds kLingerHere{1000};
}  // namespace

WsConnection::WsConnection(std::int64_t socket, std::uint64_t maxMessageBytes, WsOutbox::Limits limits)
    : socket_(socket),
      maxMessageBytes_(maxMessageBytes),
      // Both run on whichever thread noticed. A stalled client is closed as
      // any other; an ended outbox has shut the socket down, which ends a
      // blocked receive as well.
      outbox_(
          socket, limits, [this] { close(kCloseNotReading, kCloseNotReadingReason); },
          [this](WsOutbox::End) { closed_.store(true); }) {}

WsConnection::~WsConnection() {
  closed_.store(true);
  outbox_.shutDown();  // no frame is written after this
  const WsOutbox::End end = outbox_.end();
  // After a close frame, its end of stream is the outbox's to send (see
  // endWhenDelivered): a shutdown here would send it early.
  if (end == WsOutbox::End::Closed || end == WsOutbox::End::Stalled) {
    awaitDelivered(socket_, kLingerHere);
    ::close(static_cast<int>(socket_));
  } else {
    closeSocket(socket_);
  }
}

void WsConnection::prime(std::vector<std::uint8_t> bytes) {
  if (!bytes.empty()) heard_.store(true);
  inbound_.assign(bytes.begin(), bytes.end());
}

bool WsConnection::fillWithin(std::uint64_t maxBytes) {
  // recv writes straight into the buffer's tail, and for a large frame whose
  // header has arrived the buffer is sized once and read in bigger pieces, so
  // a big message costs one copy and few system calls on its way in. Under a
  // small limit the reads are small too: a client not yet known gets no
  // more of our memory than the message it may send.
  std::size_t want = maxBytes < kReadBlock ? static_cast<std::size_t>(maxBytes) + kMaxFrameHeader : kReadBlock;
  const std::uint64_t frameSize = announcedFrameSize(inbound_.data(), inbound_.size());
  if (frameSize > inbound_.size() && frameSize <= maxBytes + kMaxFrameHeader) {
    const auto missing = static_cast<std::size_t>(frameSize - inbound_.size());
    if (inbound_.capacity() < frameSize) inbound_.reserve(static_cast<std::size_t>(frameSize));
    want = std::clamp(missing, want, std::max(want, kLargeReadBlock));
  }
  // A client's blocks come back as audio at the pace it sends them: while it
  // has not taken enough of the answers, nothing more is read from it, so
  // TCP slows its sending and no answer has to be dropped.
  outbox_.awaitAudioRoom();
  const std::size_t old = inbound_.size();
  inbound_.resize(old + want);
  const long n = recvSome(socket_, inbound_.data() + old, want);
  inbound_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n > 0) heard_.store(true, std::memory_order_relaxed);
  return n > 0;
}

bool WsConnection::receive(bool& isBinary, std::vector<std::uint8_t>& payload) {
  return receiveWithin({maxMessageBytes_, 0, nullptr}, isBinary, payload);
}

bool WsConnection::receiveAtMost(std::uint64_t maxBytes, std::uint16_t code, const std::string& reason, bool& isBinary,
                                 std::vector<std::uint8_t>& payload) {
  return receiveWithin({std::min(maxBytes, maxMessageBytes_), code, &reason}, isBinary, payload);
}

bool WsConnection::receiveWithin(const Limit& limit, bool& isBinary, std::vector<std::uint8_t>& payload) {
  payload.clear();
  // The caller has handled the message this buffer held; an idle connection
  // keeps no large buffer.
  if (payload.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(payload);
  if (closed_.load()) return false;
  bool inMessage = false;
  ParsedFrame& frame = frame_;
  std::string error;
  for (;;) {
    if (limit.refusal != 0 && announcesTooMuch(inbound_, payload.size(), limit.maxBytes)) {
      close(limit.refusal, *limit.reason);
      return false;
    }
    const int r = parseFrame(inbound_.data(), inbound_.size(), true, limit.maxBytes, frame, error);
    if (r < 0) {
      close(1002, error);
      return false;
    }
    if (r == 0) {
      if (!fillWithin(limit.maxBytes)) {
        closed_.store(true);
        return false;
      }
    } else {
      inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
      // Do not keep a 32 MiB buffer for the rest of a session after one big
      // message, nor for the few bytes of the next one that came with it.
      if (inbound_.capacity() > kKeptCapacity && inbound_.size() <= kReadBlock) {
        ReceiveBuffer(inbound_.begin(), inbound_.end()).swap(inbound_);
      }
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
        if (payload.size() + frame.payload.size() > limit.maxBytes) {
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
  const auto bytes = closeFrame(code, reason);
  outbox_.push(WsOutbox::Kind::Last, bytes.data(), bytes.size());
  // The reader stops now, whether or not the peer ever takes the close frame.
  ::shutdown(static_cast<int>(socket_), SHUT_RD);
}

bool WsConnection::sendFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  if (closed_.load()) return false;
  // Only the header is built here: the payload goes out from where it lies
  // unless it has to wait.
  const auto head = encodeFrameHeader(op, size, false, 0);
  const WsOutbox::Kind kind = op == Opcode::Binary  ? WsOutbox::Kind::Audio
                              : op == Opcode::Close ? WsOutbox::Kind::Last
                                                    : WsOutbox::Kind::Kept;
  const WsOutbox::Result result = outbox_.push(kind, head.data(), head.size(), data, size);
  return result == WsOutbox::Result::Sent || result == WsOutbox::Result::Queued;
}

bool WsConnection::sendText(const std::string& text) {
  return sendFrame(Opcode::Text, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool WsConnection::sendTexts(const std::vector<std::string>& texts) {
  if (closed_.load()) return false;
  if (texts.empty()) return true;
  std::size_t size = 0;
  constexpr std::size_t kLongestHead = 10;  // unmasked: 2 bytes and a 64-bit length
  for (const std::string& t : texts) size += t.size() + kLongestHead;
  std::vector<std::uint8_t> frames;
  frames.reserve(size);
  for (const std::string& t : texts) {
    const auto head = encodeFrameHeader(Opcode::Text, t.size(), false, 0);
    frames.insert(frames.end(), head.begin(), head.end());
    frames.insert(frames.end(), t.begin(), t.end());
  }
  // Whole frames one after the other: the outbox keeps the piece whole, so
  // they stay in order and nothing comes between them.
  const WsOutbox::Result result = outbox_.push(WsOutbox::Kind::Kept, frames.data(), frames.size());
  return result == WsOutbox::Result::Sent || result == WsOutbox::Result::Queued;
}

bool WsConnection::sendBinary(const std::vector<std::uint8_t>& bytes) {
  return sendFrame(Opcode::Binary, bytes.data(), bytes.size());
}

}  // namespace kelp::bridge
