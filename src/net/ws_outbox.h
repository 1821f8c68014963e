#pragma once

#include "net/outbox.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelp::bridge {

// The outbox of one WebSocket connection: the frames on their way to its
// socket, written as Outbox writes, with the WebSocket's policy for a peer
// that does not keep up.
//
// No message is dropped while the peer reads. Audio answers come from hosts
// at the pace the peer sends blocks, so the peer is slowed instead: while
// more than maxAudioBytes of audio wait, awaitAudioRoom holds the thread that
// reads the peer's socket, TCP holds the peer's sends, and the blocks already
// on their way to hosts are all that can still come.
//
// A peer stalls when it takes nothing for stallLimit while a message waits
// for it, or lets more than maxKeptBytes of replies and events, or as much
// audio, pile up. Then everything that waits is dropped and onStall is told,
// which pushes the close frame: it goes out after the message on the wire.
// The socket's buffer is then grown by what they need, so that both reach a
// peer that reads only after the connection has ended.
//
// Ending shuts the socket down for reading, which also wakes a thread
// blocked reading it, and for writing too unless the close frame went out
// whole: then the end of stream follows once the peer has the frame.
class WsOutbox {
 public:
  // Audio: never dropped; while more than maxAudioBytes wait, awaitAudioRoom
  // holds the reader back. Kept: replies, events, pongs, never dropped (see
  // maxKeptBytes). Last: the close frame.
  using Kind = Outbox::Kind;
  using Result = Outbox::Result;  // never Full: audio is held back, not refused
  using End = Outbox::End;

  struct Limits {
    // Audio bytes beyond which the peer's reader is held back (awaitAudioRoom).
    std::size_t maxAudioBytes = 4u << 20;
    // Kept bytes that may wait, and audio bytes too. Beyond it the peer
    // counts as stalled: what may not be dropped is not dropped, the
    // connection ends instead. A message that finds none of its kind
    // waiting is taken whatever its size.
    std::size_t maxKeptBytes = 64u << 20;
    // A message waits with the socket taking nothing for this long: stalled.
    std::chrono::milliseconds stallLimit{10000};
    // After a Last message is pushed, the time what waits before it and the
    // message itself may take to go out; then the socket is shut down anyway.
    std::chrono::milliseconds closeFlushLimit{2000};
  };

  // socket: stays the caller's; it must stay open until shutDown() returns.
  // onStall: called once when the peer stalls, after what waited was
  //   dropped; it may push a Last message (the close frame saying why). If it
  //   does not, the outbox ends at once.
  // onEnd: called once with the reason when the outbox ends (not for
  //   Abandoned).
  // Both run on the thread that noticed, without any lock of the outbox held.
  WsOutbox(std::int64_t socket, Limits limits, std::function<void()> onStall, std::function<void(End)> onEnd);
  WsOutbox(const WsOutbox&) = delete;
  WsOutbox& operator=(const WsOutbox&) = delete;

  // Any thread, several at once. One message: head followed by body (body may
  // be null). The bytes are copied only if they have to wait.
  Result push(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body = nullptr,
              std::size_t bodySize = 0) {
    return outbox_.push(kind, head, headSize, body, bodySize);
  }

  // Any thread, once the last pusher is done; idempotent. Gives a pushed Last
  // message the rest of its flush time, then ends the outbox (Abandoned if it
  // was still open) and joins the writer.
  void shutDown() { outbox_.shutDown(); }

  // Any thread: once a Last message was pushed, waits until it is out (or
  // the peer is gone), at most the rest of its flush time, after which the
  // outbox has ended as the writer would end it; returns at once when no Last
  // message was pushed. shutDown() is still due.
  void awaitLast() { outbox_.awaitLast(); }

  // The thread that reads the peer, before each read: returns once no more
  // than maxAudioBytes of audio wait, or the outbox is closing or ended (the
  // peer that takes nothing stalls after stallLimit, which ends the wait).
  void awaitAudioRoom() { outbox_.awaitAudioRoom(); }

  // Any thread: audio messages still waiting when the peer stalled.
  std::uint64_t dropped() const { return outbox_.dropped(); }
  // Any thread: the peer has stalled (the outbox may still be flushing the close frame).
  bool stalled() const { return outbox_.stalled(); }
  // Any thread: Open until the outbox has ended, then why it did.
  End end() const { return outbox_.end(); }

 private:
  // Non-blocking writes to the socket; grows its buffer for the close frame
  // of a stalled peer, and shuts it down at the end.
  class Socket final : public OutboxWire {
   public:
    explicit Socket(std::int64_t socket) : socket_(socket) {}
    long writeNow(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    void awaitRoom(std::chrono::milliseconds most) override;
    void makeRoom(std::size_t ahead) override;
    void hangUp(bool lastWritten) override;

   private:
    const std::int64_t socket_;
  };

  Socket socket_;  // before outbox_, which writes to it until it is gone
  Outbox outbox_;  // shut down by its destructor, before socket_ goes
};

}  // namespace kelp::bridge
