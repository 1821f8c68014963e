#pragma once

#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "formats/protocol.h"
#include "net/outbox.h"
#include "platform/child_process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {

// The broker's end of one host child: the process, the thread that reads its
// output, the outbox that writes to it, and the bookkeeping that matches
// replies to requests and turns the child's death into a sentence.
//
// Nothing the broker's threads do ever waits on the child's pipe: every
// message goes through the link's Outbox (our end of the pipe is
// non-blocking), so a host that stops reading (busy under its plug-in lock,
// or hung) holds up only the outbox's writer. The link's policy for a host
// that does not keep up: audio is refused at once when kMaxQueuedAudioBytes
// of it waits, so that the client hears of it; nothing else is refused; a
// host that takes nothing from its pipe for kNotRespondingMs while a message
// waits for it is killed, and its death reads as not responding.
//
// Lifecycle: new -> started -> ready -> dead (reader saw the end and reaped
// the child) -> stopped (threads joined, child released). stop() may be called
// in any state and more than once.
class ChildLink {
 public:
  // Longest wait for the child's {"event":"ready"}.
  static constexpr int kReadyTimeoutMs = kHostReadyTimeoutMs;
  // Grace between "quit" and the forced kill.
  static constexpr int kQuitGraceMs = kelp::bridge::kQuitGraceMs;
  // A write that makes no headway for this long means the host is not
  // responding. It is longer than the longest time-out the broker grants a
  // forwarded command (30 s for "getState", "setState", "openEditor"): a host
  // busy with such a command stops draining its pipe only after the command
  // began, so it drains again before this runs out unless it overran a
  // time-out the broker has already reported.
  static constexpr int kNotRespondingMs = 35000;
  // Audio waiting in the outbox beyond what the pipe holds. A block is still
  // taken when the outbox is empty, whatever its size; beyond this the block
  // is refused so that the client hears of it at once.
  static constexpr std::size_t kMaxQueuedAudioBytes = std::size_t{512} * 1024;
  // Blocks taken, without being written, once the pipe is closed while older
  // ones still wait for the host's death to be answered, so that their
  // failures reach the client in order. Beyond this they are refused.
  static constexpr std::size_t kMaxAnsweredAtDeath = 4096;

  // Set before start(); called on the reader thread. They must not call back
  // into this link's request(), start() or stop().
  // Every frame for the client: each Audio message's payload, then, when the
  // host has died, a failure frame (kind 3) for each accepted block it never
  // answered, oldest first, all before onExit.
  std::function<void(const std::vector<std::uint8_t>&)> onAudio;
  std::function<void(const Json&)> onEvent;  // JSON that is neither ready nor a pending reply
  // Once, the reason; "" only for an end the bridge asked for (a quit from
  // stop(), the kill after its grace, abort()). A host that exits with status
  // 0 unasked is "The plugin host ended on its own.".
  std::function<void(const std::string&)> onExit;

  ChildLink();
  // Stops the child first.
  ~ChildLink();
  ChildLink(const ChildLink&) = delete;
  ChildLink& operator=(const ChildLink&) = delete;

  // Once, on the thread that owns the link. Spawns argv and waits up to
  // kReadyTimeoutMs for the ready event. False with error set: the text of
  // spawn, or "The plugin host did not start." (no ready in time, or the child
  // died first). confinement, when set, confines the child (platform::spawn).
  bool start(const std::vector<std::string>& argv, std::string& error,
             const platform::Confinement* confinement = nullptr);

  // Any thread, several at once. Gives request its own "id" (replacing the
  // caller's), sends it and waits up to timeoutMs for the reply with that id.
  // Nothing with error set when the child is gone, the request could not be
  // written, or no reply came in time; then code, when given, is set to the
  // failure's code (kCodeStopped, or kCodeTimeout for no reply in time).
  // With holdEvents, the host's events that follow the reply down the pipe
  // are held from its arrival until the caller, having passed the reply on,
  // calls replySent(): a caller must then call it once for every reply this
  // returns, so that no event overtakes the reply it came after.
  std::optional<Json> request(Json request, std::int32_t timeoutMs, std::string& error, const char** code = nullptr,
                              bool holdEvents = false);
  // Any thread: a reply request() returned with holdEvents has been passed
  // on; once no such reply is owed, the events held behind them go out.
  void replySent();

  // Any thread; never waits on the pipe. Queues one client audio frame,
  // unchanged, as one Audio pipe message, and remembers its instance id and
  // seq (header bytes 8..15) until the host answers it. False when the block
  // cannot be handed to the host now: shorter than a frame header, no child,
  // the child is dead or its pipe broken, or the outbox is full (then *full,
  // when given, is set: the client is told which of the two it was).
  bool writeAudio(const std::uint8_t* frame, std::size_t length, bool* full = nullptr);

  // Any thread. Asks the child to quit, kills it after kQuitGraceMs, joins the
  // threads and releases the child. Idempotent; concurrent calls are serialised.
  void stop();

  // Any thread, also while start() or request() wait: kills the child now,
  // without the quit grace (broker shutdown). Requests and blocks in flight
  // are answered as for any death, but onExit hears "" (the bridge's own
  // doing); stop() is still needed to release the child.
  void abort();

  // Any thread: a child was started and has not died.
  bool alive() const;

  // Any thread: the child's process id, 0 when none was started.
  std::int32_t pid() const;

  // Any thread: a reply of the child has been matched to its waiting
  // request. Read in onEvent, it tells whether the event came down the pipe
  // after such a reply (the host writes in order).
  bool replied() const { return replied_.load(); }

 private:
  // The outbox's writes to the host's standard input.
  class HostInput final : public OutboxWire {
   public:
    explicit HostInput(platform::Child& child) : child_(child) {}
    long writeNow(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override {
      return static_cast<long>(child_.tryWrite(head, headSize, body, bodySize));
    }
    void awaitRoom(std::chrono::milliseconds most) override { child_.awaitRoom(static_cast<int>(most.count())); }

   private:
    platform::Child& child_;
  };

  // Routes of the blocks written to the host and not yet answered, oldest
  // first. A ring that doubles when full and never shrinks, so a steady
  // stream costs no allocation here. Not locked itself: see outboxMutex_.
  class RouteRing {
   public:
    void push(const FrameRoute& route);
    void popOldest();   // nothing when empty (a host answering what it was not sent)
    void dropNewest();  // the last push, whose block was refused after all; nothing when empty
    std::size_t size() const { return count_; }
    // Every route, oldest first; the ring is empty afterwards.
    void takeAll(std::vector<FrameRoute>& out);

   private:
    std::vector<FrameRoute> slots_;  // size 0 or a power of two
    std::size_t head_ = 0;           // oldest
    std::size_t count_ = 0;
  };

  // Who killed the child, when it did not end by itself: how its death reads.
  enum class KilledBy : int {
    Nobody,
    Outbox,  // it took nothing for kNotRespondingMs: not responding
    Bridge,  // stop() after the quit grace, or abort(): no crash to report
  };

  // Any thread. Sends one pipe message of kind with the payload through the
  // outbox. requestId: 0 for audio and quit. route: set for audio, which is
  // then also remembered as unanswered. False when refused (no outbox yet,
  // it has ended, or audio is over its bound); a message taken and then lost
  // to a broken pipe is true, and its request hears of it as undelivered.
  // *full, when given, is set when audio is refused for the outbox's bound.
  bool send(PipeKind kind, const std::uint8_t* payload, std::size_t length, std::uint64_t requestId,
            const FrameRoute* route, bool* full = nullptr);
  // The outbox has ended: the requests among what it lost learn so at once;
  // blocks are answered by the reader when it sees the death.
  void tellUndelivered(const std::vector<std::uint64_t>& requestIds);
  void answerUnanswered();
  // The first to claim a kill decides how the death reads; later kills change nothing.
  void killAs(KilledBy killer);
  void readLoop();
  void handleJson(const std::vector<std::uint8_t>& payload);

  // Set by start before hasChild_, released by stop after hasChild_ is cleared,
  // the reader has ended and the outbox is shut down; abort() uses it only
  // while hasChild_ holds.
  std::unique_ptr<platform::Child> child_;
  std::thread reader_;

  std::mutex stopMutex_;  // serialises stop() calls; taken before any other lock of the link

  // One waiting request, on its caller's stack. A reply wakes only its own
  // waiter: with one shared condition variable every reply woke every
  // waiter, and a burst of requests spent its time in wake-ups that found
  // nothing until the later ones timed out. Guarded by stateMutex_, and
  // notified only while that is held, since the waiter may return and take
  // the slot with it as soon as the lock is free.
  struct Waiter {
    std::condition_variable woken;  // its reply came, it was undeliverable, or the child died
    std::optional<Json> reply;
    bool undelivered = false;  // its message could not be written
    bool holdsEvents = false;  // later events wait for replySent()
  };

  // Keeps the host's events in pipe order behind the replies read before
  // them: guards repliesOwed_ and heldEvents_, and is held while events are
  // handed to onEvent. Taken after stateMutex_ when both are held.
  std::mutex eventOrderMutex_;
  int repliesOwed_ = 0;           // replies handed to a holding request and not yet passed on
  std::vector<Json> heldEvents_;  // events read while a reply was owed, oldest first

  mutable std::mutex stateMutex_;             // guards everything down to deathReason_ and every wait of the link
  std::condition_variable stateChanged_;      // ready or death, for start() and stop()
  std::map<std::uint64_t, Waiter*> waiters_;  // request ids waiting for a reply
  std::uint64_t nextRequestId_ = 0;           // pre-incremented; the first request id is 1
  bool hasChild_ = false;
  std::int32_t pid_ = 0;
  bool ready_ = false;
  bool dead_ = false;
  std::string deathReason_;

  // Set by start() under outboxMutex_, shut down by stop(), destroyed with
  // the link; the outbox ends before child_ is released.
  std::unique_ptr<HostInput> input_;
  std::unique_ptr<Outbox> outbox_;

  // Guards outbox_ (the pointer) down to answered_, and is held while a
  // message is pushed into the outbox, so that a block is queued and its
  // route remembered in one step: the reader can never see its answer first,
  // nor answer for the host a block the caller was told was refused. A push
  // never waits on the pipe. Taken before stateMutex_ (an outbox ending in a
  // push tells the waiting requests); never held while calling the link's
  // callbacks.
  std::mutex outboxMutex_;
  RouteRing unanswered_;              // accepted blocks the host has not answered; popped by the reader
  bool unansweredClosed_ = false;     // the host is dead and its blocks answered: refuse audio
  bool answering_ = false;            // the reader is sending the answers it took for the dead host
  std::condition_variable answered_;  // answering_ was cleared

  // Set by the first kill; see KilledBy.
  std::atomic<KilledBy> killedBy_{KilledBy::Nobody};
  std::atomic<bool> replied_{false};  // set by the reader, never cleared
  // Set by stop() before it asks the host to quit: a clean exit after that is
  // the bridge's doing, one before it is the host ending on its own.
  std::atomic<bool> quitAsked_{false};
};

}  // namespace kelp::bridge
