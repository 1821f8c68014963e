/*
 * Opens a loopback TCP connection, upgrades it to a WebSocket and exchanges frames over it, all in
 * the calling thread. Bytes that arrive behind the handshake's reply go into inbound_, from which
 * receiveUntil takes whole frames, reading from the socket only when none is complete. Outgoing
 * frames are built in outbound_. A Closed result leaves the descriptor open until close, the next
 * connect or the destructor.
 */
#include "net/ws_client.h"

#include "net/base64.h"
#include "net/handshake.h"
#include "net/socket_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace kelp::bridge {

namespace {

// Fixed by design: this client proves nothing to the server with its key,
// and the server's frames are never masked.
constexpr char kKeySource[] = "kelp-bridge-key!";                    // 16 ASCII bytes
// The two constants must change together: the header announces the first and the payload is masked
// with the second.
constexpr std::uint32_t kMaskKey = 0x6B656C70;                       // "kelp"
constexpr std::uint8_t kMaskKeyBytes[4] = {0x6B, 0x65, 0x6C, 0x70};  // the same, as the frame carries it

std::string encodedKey() {
  // sizeof counts the terminating zero; without it the 16 bytes encode to 24 characters.
  return base64Encode(reinterpret_cast<const std::uint8_t*>(kKeySource), sizeof kKeySource - 1);
}

// Below -1, so it cannot be taken for a count, the end of the stream or an error.
constexpr long kNothingYet = -2;

// One recv that does not wait, retrying EINTR: the count, 0 at the end of
// the stream, -1 on error, kNothingYet when nothing has arrived.
long recvNow(std::int64_t socket, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : -1;
  }
}

// Whether the socket has bytes (or its end) to read before the deadline.
bool waitReadable(std::int64_t socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so an interrupted poll waits only for what is left.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    // A deadline already past gives 0, a mere check, where a negative timeout would wait for good.
    // The upper bound, about 12 days, keeps the value within an int.
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the recv that follows reports what is wrong
  }
}

}  // namespace

WsClient::~WsClient() { close(); }

bool WsClient::connect(int port, const std::string& origin, const std::string& subprotocol, std::string& error) {
  close();
  inbound_.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "connect failed";
    return false;
  }
  // Stored at once, so that after a failure further down close still finds the descriptor.
  socket_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = "connect failed";
    return false;
  }
  // Small frames leave at once instead of being held back to be joined with later ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string key = encodedKey();
  std::string request = "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:";
  request += std::to_string(port);
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  request += key;
  request += "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: ";
  request += subprotocol;
  request += "\r\nOrigin: ";
  request += origin;
  request += "\r\n\r\n";
  if (!sendAll(socket_, request.data(), request.size())) {
    error = "send failed";
    return false;
  }

  std::string response;
  std::size_t headEnd;
  char block[1024];
  for (;;) {
    // Searched from the start after each read, so a blank line split over two reads is still
    // found.
    headEnd = response.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    const long n = recvSome(socket_, block, sizeof block);
    if (n <= 0) {
      error = "connection closed during handshake";
      return false;
    }
    response.append(block, static_cast<std::size_t>(n));
  }
  if (response.rfind("HTTP/1.1 101", 0) != 0) {
    error = response.substr(0, response.find("\r\n"));
    return false;
  }
  const std::string head = response.substr(0, headEnd + 4);
  // Looks only in the head, so frame bytes behind it cannot match.
  if (head.find(websocketAccept(key)) == std::string::npos) {
    error = "bad accept key";
    return false;
  }
  // Frames may come in the same read as the reply. With the blank line found at 146, everything
  // from byte 150 on is kept for the first receive.
  inbound_.assign(response.begin() + static_cast<std::ptrdiff_t>(headEnd + 4), response.end());
  return true;
}

bool WsClient::sendFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  if (socket_ == -1) return false;
  // Header, then the payload masked straight into place: one pass over it.
  const auto header = encodeFrameHeader(op, size, true, kMaskKey);
  outbound_.resize(header.size() + size);
  std::copy(header.begin(), header.end(), outbound_.begin());
  // An empty payload may come with a null pointer; the header then goes out alone.
  if (size > 0) applyMask(outbound_.data() + header.size(), data, size, kMaskKeyBytes);
  const bool ok = sendAll(socket_, outbound_.data(), outbound_.size());
  // Swapping with an empty buffer frees the memory after a large frame; up to 4 MiB is kept for
  // reuse.
  if (outbound_.capacity() > (std::size_t{4} << 20)) ReceiveBuffer().swap(outbound_);
  return ok;
}

bool WsClient::sendText(const std::string& text) {
  return sendFrame(Opcode::Text, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool WsClient::sendBinary(const std::vector<std::uint8_t>& bytes) {
  return sendFrame(Opcode::Binary, bytes.data(), bytes.size());
}

bool WsClient::receive(bool& isBinary, std::vector<std::uint8_t>& payload) {
  return receiveUntil(isBinary, payload, std::nullopt) == Received::Message;
}

WsClient::Received WsClient::receiveFor(bool& isBinary, std::vector<std::uint8_t>& payload,
                                        std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped pings and partial reads do not extend the wait.
  return receiveUntil(isBinary, payload, std::chrono::steady_clock::now() + limit);
}

WsClient::Received WsClient::receiveUntil(bool& isBinary, std::vector<std::uint8_t>& payload,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (socket_ == -1) return Received::Closed;
  ParsedFrame& frame = frame_;
  std::string error;
  constexpr std::size_t kReadBlock = 65536;
  for (;;) {
    const int r = parseFrame(inbound_.data(), inbound_.size(), false, kMaxFrameBytes, frame, error);
    if (r < 0) return Received::Closed;
    if (r == 0) {
      // Size the buffer once for a large frame and read it in big pieces.
      std::size_t want = kReadBlock;
      const std::uint64_t frameSize = announcedFrameSize(inbound_.data(), inbound_.size());
      // 14 is the longest frame header: 2 bytes, 8 of length and 4 of mask. Nothing is reserved
      // for a larger announcement.
      if (frameSize > inbound_.size() && frameSize <= kMaxFrameBytes + 14) {
        if (inbound_.capacity() < frameSize) inbound_.reserve(static_cast<std::size_t>(frameSize));
        // With 1000 bytes of a 3 MiB frame in, this asks for 1 MiB; with 100 bytes missing, for 64
        // KiB, which may run into the next frame.
        want = std::clamp(static_cast<std::size_t>(frameSize - inbound_.size()), kReadBlock, std::size_t{1} << 20);
      }
      const std::size_t old = inbound_.size();
      // Grown to read straight into it; each way out must cut it back to what arrived, or the
      // parser would take unfilled bytes for received ones.
      inbound_.resize(old + want);
      long n;
      // With a deadline, wait only when nothing has come: a stream that
      // keeps up costs no more calls than one without.
      while ((n = deadline ? recvNow(socket_, inbound_.data() + old, want)
                           : recvSome(socket_, inbound_.data() + old, want)) == kNothingYet) {
        if (!waitReadable(socket_, *deadline)) {
          inbound_.resize(old);
          return Received::TimedOut;
        }
      }
      inbound_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n <= 0) return Received::Closed;
      continue;
    }
    // Only this frame goes; bytes behind it are parsed on the next pass or call.
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
    switch (frame.opcode) {
      case Opcode::Close:
        if (frame.payload.size() >= 2) {
          // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
          closeCode_ = (frame.payload[0] << 8) | frame.payload[1];
          closeReason_.assign(frame.payload.begin() + 2, frame.payload.end());
        }
        return Received::Closed;
      case Opcode::Ping:
      case Opcode::Pong:
        continue;
      default:
        // FIN is not looked at, so a first fragment is handed over as a message of its own.
        isBinary = frame.opcode == Opcode::Binary;
        payload.swap(frame.payload);  // frame_ keeps the caller's old buffer for the next frame
        return Received::Message;
    }
  }
}

void WsClient::close() {
  if (socket_ == -1) return;
  closeSocket(socket_);
  // Makes a second close do nothing; the system may have given the same number to another socket
  // by then.
  socket_ = -1;
}

}  // namespace kelp::bridge
