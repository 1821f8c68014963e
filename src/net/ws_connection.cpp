#include "net/ws_connection.h"

#include "net/socket_io.h"

#include <algorithm>
#include <sys/socket.h>

namespace kelp::bridge {

namespace {
constexpr std::size_t kReadBlock = 65536;
constexpr std::size_t kMaxCloseReason = 120;  // keeps the close payload under 125 bytes
}  // namespace

WsConnection::WsConnection(std::int64_t socket, std::uint64_t maxMessageBytes)
    : socket_(socket), maxMessageBytes_(maxMessageBytes) {}

WsConnection::~WsConnection() {
  closed_.store(true);
  closeSocket(socket_);
}

void WsConnection::prime(std::vector<std::uint8_t> bytes) { inbound_ = std::move(bytes); }

bool WsConnection::fill() {
  std::uint8_t block[kReadBlock];
  const long n = recvSome(socket_, block, sizeof block);
  if (n <= 0) return false;
  inbound_.insert(inbound_.end(), block, block + n);
  return true;
}

bool WsConnection::receive(bool& isBinary, std::vector<std::uint8_t>& payload) {
  payload.clear();
  if (closed_.load()) return false;
  bool inMessage = false;
  ParsedFrame frame;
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
          payload.swap(frame.payload);
        } else {
          payload.insert(payload.end(), frame.payload.begin(), frame.payload.end());
        }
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
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendAll(socket_, bytes.data(), bytes.size());
  }
  ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
}

bool WsConnection::sendFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  if (closed_.load()) return false;
  const auto bytes = encodeServerFrame(op, data, size);
  std::lock_guard<std::mutex> lock(sendMutex_);
  // A close frame may have gone out while this thread waited for the lock;
  // nothing may follow it on the wire.
  if (closed_.load()) return false;
  if (!sendAll(socket_, bytes.data(), bytes.size())) {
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
