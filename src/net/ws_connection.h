#pragma once

#include "net/byte_buffer.h"
#include "net/frame_codec.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge {

// The server side of one upgraded WebSocket connection: whole messages in,
// whole messages out. Always owned through a shared pointer; the session's
// threads may each hold one, and the socket is closed when the last goes.
class WsConnection {
 public:
  // Takes ownership of a connected socket.
  WsConnection(std::int64_t socket, std::uint64_t maxMessageBytes);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Reader thread only, before the first receive: bytes that arrived with the
  // request head become the start of the inbound stream.
  void prime(std::vector<std::uint8_t> bytes);

  // Reader thread only: one recv of up to 64 KiB into the inbound buffer (more
  // while a large frame is pending); true if at least one byte arrived.
  bool fill();

  // Reader thread only: blocks until one whole message (true) or the end of
  // the connection (false). Answers pings and the peer's close itself, and
  // closes with 1002/1009 on protocol errors.
  bool receive(bool& isBinary, std::vector<std::uint8_t>& payload);

  // Any thread: sends one close frame (only the first call does anything),
  // then shuts the socket down so a blocked receive returns false. If another
  // sender stays stuck mid-frame (a peer that stopped reading), the frame is
  // given up after a few seconds and the shutdown alone ends the connection.
  void close(std::uint16_t code, const std::string& reason);

  // Any thread: one unmasked frame with FIN set; true only if every byte went
  // out. Frames from different threads never interleave.
  bool sendFrame(Opcode op, const std::uint8_t* data, std::size_t size);
  bool sendText(const std::string& text);
  bool sendBinary(const std::vector<std::uint8_t>& bytes);

  // Any thread: whether the connection is closing or broken.
  bool isClosed() const { return closed_.load(); }

 private:
  const std::int64_t socket_;
  const std::uint64_t maxMessageBytes_;
  ReceiveBuffer inbound_;              // reader thread only; bytes not yet parsed
  ParsedFrame frame_;                  // reader thread only; kept so its buffer is reused
  std::mutex sendMutex_;               // guards writes to socket_: one frame at a time
  std::atomic<bool> closed_{false};    // set once closing or broken; never cleared
};

}  // namespace kelp::bridge
