#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace kelp::bridge {

class WsConnection;

// Who may hold one of the listener's connection slots, and who loses one to
// a newer connection when all are taken. A slot is held from the accept to
// the end of its connection's thread. A connection accepted beyond the limit
// takes the slot of the oldest head found incomplete, else of the oldest
// session whose peer has not yet shown who it is and has sent nothing since
// its upgrade for longer than the grace. It waits for such a slot up to the
// admission wait, and is refused at once when every slot holds a trusted
// session. A real client proves itself right after its upgrade, so neither
// slow heads nor upgraded connections that never say hello can keep it out.
//
// A connection that loses its slot has its socket shut down, which wakes its
// thread; the slot is free once that thread has given it back.
class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Most connections (request heads being read and sessions) at once.
    int slots;
    // Most request heads found incomplete at once (unfinished for longer
    // than the grace); beyond that the oldest is dropped, even while slots
    // are free. A head that arrives whole within the grace never counts
    // here, so a flood of slow heads cannot keep real clients out.
    int incompleteHeads;
    // No connection younger than this is dropped for a newer one: a head is
    // judged incomplete only once it has been unfinished this long after the
    // accept, and a session may be dropped only once it has been silent this
    // long after its upgrade (one whose first frame has begun never is).
    std::chrono::milliseconds grace;
    // How long a connection accepted while no slot can be freed waits for
    // one.
    std::chrono::milliseconds admissionWait;
  };

  explicit ConnectionSlots(Limits limits) : limits_(limits) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  const Limits& limits() const { return limits_; }

  // Accept thread: takes a slot for a new socket (its head not yet read),
  // making room when needed; false when every slot holds a trusted session,
  // or no room came within the admission wait.
  bool admit(int fd, std::uint64_t& id);
  // Connection thread: its head is still unfinished after the grace; from
  // now on it may be dropped for a newer connection.
  void markIncomplete(std::uint64_t id);
  // Connection thread: its head phase is over (whole, failed or timed out).
  // False when it had been dropped first: then the thread only closes.
  bool leaveHeads(std::uint64_t id);
  // Connection thread, after the upgrade: its session may be dropped for a
  // newer connection until its peer is trusted, but only while it has sent
  // nothing, and not within the grace. connection must outlive its listing,
  // and fd stay open while it is listed.
  void enterUntrusted(std::uint64_t id, int fd, const WsConnection& connection);
  // Any thread (the session's, through WsConnection::markTrusted): the
  // session keeps its slot for good.
  void trust(std::uint64_t id);
  // Connection thread, once its session has ended: false when it had been
  // dropped.
  bool leaveUntrusted(std::uint64_t id);
  // Connection thread, last: gives its slot back; dropped when it had lost
  // it.
  void release(bool dropped);

 private:
  // A connection whose request head is still being read.
  struct Head {
    std::uint64_t id;
    int fd;           // stays open while listed: its thread closes it only after leaving the list
    bool incomplete;  // its thread found the head unfinished and waits for more
  };

  // A session whose peer has not shown who it is yet.
  struct Untrusted {
    std::uint64_t id;
    int fd;                          // stays open while listed: its connection is kept until it leaves the list
    const WsConnection* connection;  // likewise kept by its thread while listed
    Clock::time_point upgraded;
    bool dropped;

    // Whether its first frame has begun: bytes read by its session, or
    // waiting in the socket for a session thread that has not read yet.
    bool heardFrom() const;
  };

  // Under mutex_: the oldest incomplete head loses its slot.
  bool dropOldestIncomplete();
  // Under mutex_: the oldest session not yet trusted that has been silent
  // since its upgrade for the grace loses its slot. It stays listed (as
  // dropped) until its thread leaves, so its descriptor is never reused
  // while listed.
  bool dropOldestUntrusted(Clock::time_point now);
  // Under mutex_: one slot is being made free, an incomplete head's first.
  bool dropOne(Clock::time_point now) { return dropOldestIncomplete() || dropOldestUntrusted(now); }
  int incompleteCount() const;
  // Under mutex_: whether a slot may still be freed without one ending, now
  // or once a grace has passed.
  bool mayDropLater() const;
  // Under mutex_: when the next silent session's grace ends; max when none
  // waits for its end.
  Clock::time_point nextGraceEnd(Clock::time_point now) const;

  const Limits limits_;
  std::mutex mutex_;                // guards threads_, dropping_, heads_, untrusted_ and nextId_
  std::condition_variable freed_;   // a thread ended, a head became incomplete or a session was listed
  int threads_ = 0;                 // connection threads alive, one slot each
  int dropping_ = 0;                // of those, dropped ones whose thread has not ended yet
  std::list<Head> heads_;           // oldest first
  std::list<Untrusted> untrusted_;  // oldest first
  std::uint64_t nextId_ = 0;
};

// One connection's slot, from the accept to the end of its thread however
// that comes; and its place among the heads being read until it leaves them.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : slots_(std::move(other.slots_)),
        id_(other.id_),
        state_(other.state_),
        markedIncomplete_(other.markedIncomplete_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  // Leaves whatever list it is in and gives the slot back.
  ~ConnectionSlot();

  void markIncomplete();
  // Must come before the socket is closed. False when the head was dropped
  // for a newer connection.
  bool leaveHeads();
  // After the upgrade: until trusted, the session may be dropped. The hook
  // is what WsConnection::markTrusted calls.
  void enterUntrusted(int fd, WsConnection& connection);
  // Must come before the socket is closed.
  void leaveUntrusted();

 private:
  enum class State { Reading, Left, Untrusted, Dropped };
  std::shared_ptr<ConnectionSlots> slots_;  // empty once moved from
  std::uint64_t id_;
  State state_ = State::Reading;
  bool markedIncomplete_ = false;
};

}  // namespace kelp::bridge
