#pragma once

#include "net/byte_buffer.h"
#include "net/frame_codec.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// A small client for the tests and benchmarks that talk to a bridge: one
// thread, masked frames out, no fragment reassembly, no automatic pong.
// Not thread-safe: use it from one thread at a time. A caller that must not
// block for good waits with receiveFor instead of reading on another thread.
class WsClient {
 public:
  // Largest frame accepted from the server.
  static constexpr std::uint64_t kMaxFrameBytes = 1073741824;

  // How a wait for the next message ended.
  enum class Received { Message, TimedOut, Closed };

  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and upgrades to /v1; false with error set (the
  // refusal's status line when the server said no).
  bool connect(int port, const std::string& origin, const std::string& subprotocol, std::string& error);

  // One masked frame with FIN set; true only if every byte went out.
  bool sendFrame(Opcode op, const std::uint8_t* data, std::size_t size);
  bool sendText(const std::string& text);
  bool sendBinary(const std::vector<std::uint8_t>& bytes);

  // The next data frame's payload (pings and pongs skipped); false on a close
  // frame, a malformed frame or the end of the stream.
  bool receive(bool& isBinary, std::vector<std::uint8_t>& payload);

  // receive, waiting at most `limit` (0: only for what has already arrived).
  // A frame partly in when the time runs out is kept, and a later call
  // completes it. Closed where receive would return false.
  Received receiveFor(bool& isBinary, std::vector<std::uint8_t>& payload, std::chrono::milliseconds limit);

  // Closes the socket without a close frame.
  void close();

  // The code and reason of the close frame the server sent; -1 and empty
  // until one has been received (none, or a close without a code).
  int closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }

 private:
  // Both receives: no deadline waits for as long as it takes.
  Received receiveUntil(bool& isBinary, std::vector<std::uint8_t>& payload,
                        std::optional<std::chrono::steady_clock::time_point> deadline);

  std::int64_t socket_ = -1;
  ReceiveBuffer inbound_;   // bytes received and not yet parsed
  ReceiveBuffer outbound_;  // the frame being sent; kept so its buffer is reused
  ParsedFrame frame_;       // the frame being received; likewise
  int closeCode_ = -1;
  std::string closeReason_;
};

}  // namespace kelp::bridge
