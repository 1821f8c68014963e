#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp::bridge {

// Where an outbox's messages go: one peer's socket or pipe, written without
// waiting. The outbox makes sure only one thread writes at a time.
class OutboxWire {
 public:
  virtual ~OutboxWire() = default;
  // Never waits. Writes what the peer takes now of head and then body: the
  // count written (0 when it takes nothing now), or -1 when the peer is gone.
  virtual long writeNow(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                        std::size_t bodySize) = 0;
  // The writer thread, after the peer took nothing: returns once it may take
  // more, once it is gone, or after at most `most`.
  virtual void awaitRoom(std::chrono::milliseconds most) = 0;
  // Once, when the peer stalls, before onStall: `ahead` bytes still go out
  // before anything pushed from now on.
  virtual void makeRoom(std::size_t ahead) { (void)ahead; }
  // Once, when the outbox ends, before onEnd: wakes whatever still waits on
  // the peer (a reader of the same socket; the writer looks again within a
  // slice). lastWritten: the Last message went out whole.
  virtual void hangUp(bool lastWritten) { (void)lastWritten; }
};

// The whole messages on their way to one peer. They leave in the order they
// were pushed, and pushing one never waits on the peer: a peer that stops
// reading holds up nobody who writes to it.
//
// A message goes out from the pushing thread itself when nothing waits before
// it and the peer takes all of it at once, which is the usual case for a peer
// that reads. Otherwise it waits here for a writer thread of the outbox's
// own, started the first time one is needed, which writes as the peer drains.
// Every write is non-blocking; only the writer ever waits for room, in
// slices, so that it sees the deadlines below.
//
// What the outbox does with a peer that does not keep up is its owner's
// policy: audio may be refused beyond a bound (Full), or hold back the
// thread that reads the peer (awaitAudioRoom); the peer stalls when it takes
// nothing for stallLimit while a message waits for it, or lets more than
// stallBeyond bytes of one kind pile up. Then everything that waits, but a
// message already partly written, is dropped and onStall is told; it may push
// a Last message (a close frame, say), which goes out after what was on the
// wire.
//
// The outbox ends once and for good: when a write fails (the peer is gone),
// when the Last message is out or its flush time has run out, when the peer
// stalled and nothing Last followed, or when it is shut down. Ending drops
// what still waits and hangs the wire up.
class Outbox {
 public:
  enum class Kind {
    Audio,  // audio: bounded by refuseAudioBeyond and audioRoom
    Kept,   // replies, events, requests: never refused for their size
    Last,   // the final message: nothing is taken after it
  };

  enum class Result {
    Sent,    // written whole by the calling thread
    Queued,  // waits for the writer, possibly partly written already
    Full,    // refused, nothing written: refuseAudioBeyond of audio waits
    Lost,    // taken, but the peer went (or the outbox ended) before it was out
    Ended,   // refused: the outbox has ended or a Last message was pushed
  };

  enum class End {
    Open,       // not ended
    Closed,     // the Last message went out, or its flush time ran out
    Broken,     // a write failed, or no writer thread could be started
    Stalled,    // the peer stalled (and the Last message, if any, is done with)
    Abandoned,  // shutDown() while still open
  };

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  struct Policy {
    // Audio bytes beyond which awaitAudioRoom holds its caller.
    std::size_t audioRoom = kUnbounded;
    // Audio bytes waiting beyond which more audio is refused (Full).
    std::size_t refuseAudioBeyond = kUnbounded;
    // Bytes of one kind waiting beyond which the peer counts as stalled:
    // what may not be dropped is not dropped, the peer is given up instead.
    std::size_t stallBeyond = kUnbounded;
    // With either bound, a message that finds none of its kind waiting is
    // taken whatever its size.
    // A message waits with the peer taking nothing for this long: stalled.
    // Zero: never.
    std::chrono::milliseconds stallLimit{0};
    // After a Last message is pushed, the time what waits before it and the
    // message itself may take to go out; then the outbox ends anyway.
    std::chrono::milliseconds closeFlushLimit{2000};
  };

  // Both run on the thread that noticed, without any lock of the outbox held.
  // onStall: once, after what waited was dropped; it may push a Last message.
  using StallHandler = std::function<void()>;
  // onEnd: once, with the reason and the tags of the messages that never went
  // out whole; not for Abandoned.
  using EndHandler = std::function<void(End, const std::vector<std::uint64_t>& lostTags)>;

  // wire: must outlive the outbox.
  Outbox(OutboxWire& wire, Policy policy, StallHandler onStall, EndHandler onEnd);
  ~Outbox();  // shutDown()
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread, several at once. One message: head followed by body (body may
  // be null). The bytes are copied only if they have to wait. tag: the
  // caller's name for the message, handed back by onEnd should it be lost.
  Result push(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body = nullptr,
              std::size_t bodySize = 0, std::uint64_t tag = 0);

  // Any thread; idempotent. Gives a pushed Last message the rest of its
  // flush time, then ends the outbox (Abandoned if it was still open), waits
  // for a pusher still writing, and joins the writer: the wire is not used
  // after it returns.
  void shutDown();

  // Any thread: once a Last message was pushed, waits until it is out (or
  // the peer is gone), at most the rest of its flush time, after which the
  // outbox has ended as the writer would end it; returns at once when no Last
  // message was pushed. shutDown() is still due.
  void awaitLast();

  // Any thread: waits until nothing waits or is being written, or the outbox
  // has ended, at most until `until`. True when everything pushed is out.
  bool awaitEmpty(std::chrono::steady_clock::time_point until);

  // The thread that reads the peer, before each read: returns once no more
  // than audioRoom of audio wait, or the outbox is closing or ended.
  void awaitAudioRoom();

  // Any thread: audio messages still waiting when the peer stalled.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Any thread: the peer has stalled (a Last message may still be going out).
  bool stalled() const;
  // Any thread: Open until the outbox has ended, then why it did.
  End end() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Message {
    std::vector<std::uint8_t> bytes;  // what is still to go out of the message
    Kind kind = Kind::Kept;
    std::uint64_t tag = 0;
    bool started = false;            // its first bytes are on the wire: it must be finished
    Clock::time_point waitingSince;  // when it began to wait
  };

  std::size_t& bytesOf(Kind kind) { return kind == Kind::Audio ? audioBytes_ : keptBytes_; }
  // Under mutex_: drops what waits, keeping the tags of what is lost.
  void dropQueueLocked();
  // Helpers taking the held lock release it only to call out, and return
  // with it held.
  // Makes sure a writer runs and is woken. False when none could be started
  // (the outbox has then ended).
  bool wakeWriter(std::unique_lock<std::mutex>& lock);
  // Marks the stall and drops what waits, tells onStall, and ends the outbox
  // if no Last message was pushed.
  void stall(std::unique_lock<std::mutex>& lock);
  // Ends the outbox unless it has ended already: drops what waits, then,
  // unlocked, hangs the wire up and tells onEnd. A message still on the wire
  // counts as lost: the thread writing it lets go only afterwards.
  void endAndFinish(std::unique_lock<std::mutex>& lock, End why);
  // Where the writer gives up on the wire's taking nothing, given the last
  // time it took something.
  Clock::time_point deadlineLocked(Clock::time_point progress) const;
  // The writer thread: takes the oldest waiting message once the wire is
  // free, writes it as the peer drains, and watches the stall and flush
  // deadlines meanwhile.
  void writeLoop();

  // Set at construction; any thread reads them.
  OutboxWire& wire_;
  const Policy policy_;
  const StallHandler onStall_;
  const EndHandler onEnd_;

  // Guards everything down to writer_; never held while writing, waiting for
  // room or calling out. Only the thread that set wireBusy_ writes.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a message queued or taken, the wire freed, or the end
  std::deque<Message> queue_;        // waiting messages, oldest first
  std::size_t audioBytes_ = 0;       // bytes of the Audio messages in queue_
  std::size_t keptBytes_ = 0;        // bytes of the other messages in queue_
  bool wireBusy_ = false;            // a pusher or the writer is writing a message
  std::size_t wireBytes_ = 0;        // while wireBusy_: the size of the message being written
  std::uint64_t wireTag_ = 0;        // while wireBusy_: its tag
  bool closing_ = false;             // a Last message was pushed
  bool stalled_ = false;             // the peer stalled; set once, before onStall
  bool lastWritten_ = false;         // the Last message went out whole
  int wireWatchers_ = 0;             // threads in shutDown() or awaitEmpty() waiting for the wire to be let go
  Clock::time_point closeDeadline_;  // when closing_: the end of the flush time
  std::vector<std::uint64_t> lost_;  // tags (not 0) of messages dropped so far
  End end_ = End::Open;
  std::thread writer_;  // started on first need; joined by shutDown()

  std::atomic<std::uint64_t> dropped_{0};  // raised under mutex_, read by any thread without it
};

}  // namespace kelp::bridge
