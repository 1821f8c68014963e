#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp::bridge {

// The whole messages (encoded frames) on their way to one socket. They leave
// in the order they were pushed, and pushing one never waits on the socket:
// a peer that stops reading holds up nobody who writes to it.
//
// A message goes out from the pushing thread itself when nothing waits before
// it and the socket takes all of it at once, which is the usual case for a
// peer that reads. Otherwise it waits here for a writer thread of the
// outbox's own, started the first time one is needed, which writes as the
// socket drains. Every write is non-blocking; only the writer ever waits, in
// poll, for room.
//
// No message is dropped while the peer reads. Audio answers come from hosts
// at the pace the peer sends blocks, so the peer is slowed instead: while
// more than maxAudioBytes of audio wait, awaitAudioRoom holds the thread that
// reads the peer's socket, TCP holds the peer's sends, and the blocks already
// on their way to hosts are all that can still come.
//
// A peer stalls when it takes nothing for stallLimit while a message waits
// for it, or lets more than maxKeptBytes of replies and events, or as much
// audio, pile up. Then everything that waits is dropped and onStall is told, which
// pushes the close frame: it goes out after the message on the wire. The
// socket's buffer is then grown by what they need, so that both reach a peer
// that reads only after the connection has ended.
//
// The outbox ends once and for good: when a write fails (the peer is gone),
// when the last message (a close frame) is out or its flush time has run
// out, or when it is shut down. Ending drops what still waits and shuts the
// socket down for both directions, which also wakes a thread blocked reading
// it.
class WsOutbox {
 public:
  enum class Kind {
    Audio,  // audio frames: never dropped; while more than maxAudioBytes wait, awaitAudioRoom holds the reader back
    Kept,   // replies, events, pongs: never dropped (see maxKeptBytes)
    Last,   // the close frame: nothing is taken after it
  };

  enum class Result {
    Sent,    // written whole by the calling thread
    Queued,  // waits for the writer, possibly partly written already
    Ended,   // the outbox has ended or a Last message was pushed: nothing more goes out
  };

  enum class End {
    Open,       // not ended
    Closed,     // the Last message went out, or its flush time ran out
    Broken,     // a write failed, or no writer thread could be started
    Stalled,    // as Closed, after the peer had stalled
    Abandoned,  // shutDown() while still open
  };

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
  ~WsOutbox();  // shutDown()
  WsOutbox(const WsOutbox&) = delete;
  WsOutbox& operator=(const WsOutbox&) = delete;

  // Any thread, several at once. One message: head followed by body (body may
  // be null). The bytes are copied only if they have to wait.
  Result push(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body = nullptr,
              std::size_t bodySize = 0);

  // Any thread, once the last pusher is done; idempotent. Gives a pushed Last
  // message the rest of its flush time, then ends the outbox (Abandoned if it
  // was still open) and joins the writer.
  void shutDown();

  // Any thread: once a Last message was pushed, waits until it is out (or
  // the peer is gone), at most the rest of its flush time, after which the
  // outbox has ended as the writer would end it; returns at once when no Last
  // message was pushed. shutDown() is still due.
  void awaitLast();

  // The thread that reads the peer, before each read: returns once no more
  // than maxAudioBytes of audio wait, or the outbox is closing or ended (the
  // peer that takes nothing stalls after stallLimit, which ends the wait).
  void awaitAudioRoom();

  // Any thread: audio messages still waiting when the peer stalled.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Any thread: the peer has stalled (the outbox may still be flushing the close frame).
  bool stalled() const;
  // Any thread: Open until the outbox has ended, then why it did.
  End end() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Message {
    std::vector<std::uint8_t> bytes;  // what is still to go out of the message
    Kind kind = Kind::Kept;
    bool started = false;            // its first bytes are on the wire: it must be finished
    Clock::time_point waitingSince;  // when it began to wait
  };

  void queueLocked(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                   std::size_t bodySize);
  // Helpers taking the held lock release it only to call out, and return
  // with it held.
  // Makes sure a writer runs and is woken. False when none could be started
  // (the outbox has then ended).
  bool wakeWriter(std::unique_lock<std::mutex>& lock);
  // Marks the stall and drops what waits, tells onStall, and ends the outbox
  // if no close frame was pushed.
  void stall(std::unique_lock<std::mutex>& lock);
  // Under mutex_: records the end and drops what waits. True for the one
  // caller that ended the outbox, which must then call finish() unlocked.
  bool endLocked(End why);
  // Unlocked, once: the socket's shutdown, then onEnd.
  void finish(End why, bool lastWritten);
  // Ends the outbox, and finishes it if this call did.
  void endAndFinish(std::unique_lock<std::mutex>& lock, End why);
  // The writer thread: takes the oldest waiting message once the wire is
  // free, writes it as the socket drains, and watches the stall and flush
  // deadlines meanwhile.
  void writeLoop();

  // Set at construction; any thread reads them.
  const std::int64_t socket_;
  const Limits limits_;
  const std::function<void()> onStall_;
  const std::function<void(End)> onEnd_;

  // Guards everything down to writer_; never held while writing, polling or
  // calling out. Only the thread that set wireBusy_ writes to the socket.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a message queued or taken, the wire freed, or the end
  std::deque<Message> queue_;        // waiting messages, oldest first
  std::size_t audioBytes_ = 0;       // bytes of the Audio messages in queue_
  std::size_t keptBytes_ = 0;        // bytes of the other messages in queue_
  bool wireBusy_ = false;            // a pusher or the writer is writing a message
  std::size_t wireBytes_ = 0;        // while wireBusy_: the size of the message being written
  bool closing_ = false;             // a Last message was pushed
  bool stalled_ = false;             // the peer stalled; set once, before onStall
  bool lastWritten_ = false;         // the Last message went out whole
  Clock::time_point closeDeadline_;  // when closing_: the end of the flush time
  End end_ = End::Open;
  std::thread writer_;  // started on first need; joined by shutDown()

  std::atomic<std::uint64_t> dropped_{0};  // raised under mutex_, read by any thread without it
};

}  // namespace kelp::bridge
