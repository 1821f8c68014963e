#pragma once

#include "net/byte_buffer.h"
#include "net/frame_codec.h"
#include "net/ws_outbox.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelp::bridge {

// The server side of one upgraded WebSocket connection: whole messages in,
// whole messages out. Always owned through a shared pointer; the session's
// threads may each hold one, and the socket is closed when the last goes.
//
// Sending never waits on the peer: every outgoing frame goes through the
// connection's outbox (WsOutbox), so a client that stops reading holds up no
// thread that writes to it. No frame is dropped: while more than the
// outbox's bound of binary messages waits, the connection reads nothing from
// the client, which slows it down to the pace it takes its answers. A
// client that takes nothing for the outbox's stall limit while frames wait
// for it is closed with kCloseNotReading, which also ends a blocked receive.
class WsConnection {
 public:
  // The close code and reason for a client that stopped reading.
  static constexpr std::uint16_t kCloseNotReading = 1008;
  static constexpr const char* kCloseNotReadingReason = "client not reading";

  // Takes ownership of a connected socket.
  WsConnection(std::int64_t socket, std::uint64_t maxMessageBytes, WsOutbox::Limits limits = {});
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Reader thread only, before the first receive: bytes that arrived with the
  // request head become the start of the inbound stream.
  void prime(std::vector<std::uint8_t> bytes);

  // Reader thread only: blocks until one whole message (true) or the end of
  // the connection (false). Answers pings and the peer's close itself, and
  // closes with 1002/1009 on protocol errors.
  // A payload buffer of the caller's that a large message left big is freed
  // before waiting, so an idle connection holds no large buffer.
  bool receive(bool& isBinary, std::vector<std::uint8_t>& payload);

  // Reader thread only: as receive, for a message that must be smaller than
  // the connection's limit (a first message, from a client not yet known).
  // A message of more than maxBytes closes with code and reason as soon as a
  // frame header announces it, before that frame's payload is read; until
  // then the socket is read in pieces no larger than such a message.
  bool receiveAtMost(std::uint64_t maxBytes, std::uint16_t code, const std::string& reason, bool& isBinary,
                     std::vector<std::uint8_t>& payload);

  // Any thread, never waits: only the first call does anything. Queues one
  // close frame behind what waits and ends reading at once, so a blocked
  // receive returns false. What waits, then the close frame, go out if the
  // peer takes them within the outbox's flush time; then the socket is shut
  // down.
  void close(std::uint16_t code, const std::string& reason);

  // Any thread, after close(): waits until the close frame has gone out, the
  // peer is gone, or the close frame's flush time has run out.
  void awaitClosed() { outbox_.awaitLast(); }

  // Any thread, never waits: one unmasked frame with FIN set, written now or
  // queued; frames leave whole, in the order they were sent, never
  // interleaved. False when the connection is closing or broken.
  bool sendFrame(Opcode op, const std::uint8_t* data, std::size_t size);
  bool sendText(const std::string& text);
  // As sendText for each of texts, in order, pushed as one piece: one lock
  // round and, when the socket has room, one write for all of them.
  bool sendTexts(const std::vector<std::string>& texts);
  bool sendBinary(const std::vector<std::uint8_t>& bytes);

  // Listener only, before anyone else holds the connection: hook runs once,
  // on the thread that first calls markTrusted.
  void setTrustHook(std::function<void()> hook) { trustHook_ = std::move(hook); }

  // Listener only, before anyone else holds the connection: the Origin the
  // upgrade was admitted with, which a hand-off code must have been made for.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  // Any thread: that origin.
  const std::string& origin() const { return origin_; }

  // Any thread: the peer has shown it may use the connection (the session's
  // hello). Until then the listener may drop it to make room for a newer
  // connection when every slot is taken.
  void markTrusted() {
    if (!trusted_.exchange(true) && trustHook_) trustHook_();
  }

  // Any thread: whether any byte has come from the peer since the upgrade
  // (those that came with the request head included): its first frame has
  // begun.
  bool heardFrom() const { return heard_.load(); }

  // Any thread: whether the connection is closing or broken.
  bool isClosed() const { return closed_.load(); }

  // Any thread: binary frames that still waited when the client stalled.
  std::uint64_t droppedBinary() const { return outbox_.dropped(); }

  // Any thread: the connection ended because the client stopped reading.
  bool closedForNotReading() const { return outbox_.stalled(); }

 private:
  // What receive takes: at most maxBytes; refusal 0 means the transport's
  // own codes (1002 for a frame, 1009 for a message).
  struct Limit {
    std::uint64_t maxBytes;
    std::uint16_t refusal;
    const std::string* reason;
  };
  bool receiveWithin(const Limit& limit, bool& isBinary, std::vector<std::uint8_t>& payload);
  bool fillWithin(std::uint64_t maxBytes);

  const std::int64_t socket_;
  const std::uint64_t maxMessageBytes_;
  ReceiveBuffer inbound_;             // reader thread only; bytes not yet parsed
  ParsedFrame frame_;                 // reader thread only; kept so its buffer is reused
  std::atomic<bool> closed_{false};   // set once closing or broken; never cleared
  std::atomic<bool> trusted_{false};  // set once by markTrusted; never cleared
  std::atomic<bool> heard_{false};    // set by the reader thread once a byte has come; never cleared
  std::function<void()> trustHook_;   // set before the handler runs, read-only afterwards
  std::string origin_;                // set before the handler runs, read-only afterwards
  // Every outgoing frame; its own lock keeps them whole and in order. Shut
  // down by the destructor before the socket is closed.
  WsOutbox outbox_;
};

}  // namespace kelp::bridge
