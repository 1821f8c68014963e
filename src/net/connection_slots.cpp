#include "net/connection_slots.h"

#include "net/ws_connection.h"

#include <algorithm>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kelp::bridge {

bool ConnectionSlots::Untrusted::heardFrom() const {
  int waiting = 0;
  return connection->heardFrom() || (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0);
}

bool ConnectionSlots::dropOldestIncomplete() {
  for (auto it = heads_.begin(); it != heads_.end(); ++it) {
    if (!it->incomplete) continue;
    ::shutdown(it->fd, SHUT_RDWR);
    heads_.erase(it);
    ++dropping_;
    return true;
  }
  return false;
}

bool ConnectionSlots::dropOldestUntrusted(Clock::time_point now) {
  for (Untrusted& u : untrusted_) {
    if (u.dropped || now - u.upgraded < limits_.grace || u.heardFrom()) continue;
    ::shutdown(u.fd, SHUT_RDWR);
    u.dropped = true;
    ++dropping_;
    return true;
  }
  return false;
}

int ConnectionSlots::incompleteCount() const {
  int n = 0;
  for (const Head& h : heads_) n += h.incomplete ? 1 : 0;
  return n;
}

bool ConnectionSlots::mayDropLater() const {
  if (dropping_ != 0 || !heads_.empty()) return true;
  return std::any_of(untrusted_.begin(), untrusted_.end(), [](const Untrusted& u) { return !u.dropped; });
}

ConnectionSlots::Clock::time_point ConnectionSlots::nextGraceEnd(Clock::time_point now) const {
  // The list is oldest first, so the first one still in its grace ends first.
  for (const Untrusted& u : untrusted_)
    if (!u.dropped && now - u.upgraded < limits_.grace) return u.upgraded + limits_.grace;
  return Clock::time_point::max();
}

bool ConnectionSlots::admit(int fd, std::uint64_t& id) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (incompleteCount() >= limits_.incompleteHeads && dropOldestIncomplete()) {}
  // A dropped connection's thread ends at once; a head is whole or judged
  // incomplete within its grace; a silent session may go once its grace has
  // passed. The wait outlasts the grace, so a flood of young connections
  // delays a newcomer but does not turn it away.
  const auto deadline = Clock::now() + limits_.admissionWait;
  while (threads_ >= limits_.slots) {
    const auto now = Clock::now();
    // A dropped connection gives its slot back once its thread has ended; a
    // newcomer drops another only when those on their way out are not enough.
    if (threads_ - dropping_ >= limits_.slots && dropOne(now)) continue;
    if (!mayDropLater()) return false;  // every slot holds a trusted session
    if (now >= deadline) return false;
    // Woken when a thread ends or a head becomes incomplete; a grace ending
    // wakes nobody, so that is waited for by time.
    freed_.wait_until(lock, std::min(deadline, nextGraceEnd(now)));
  }
  ++threads_;
  id = nextId_++;
  heads_.push_back({id, fd, false});
  return true;
}

void ConnectionSlots::markIncomplete(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Head& h : heads_) {
    if (h.id != id) continue;
    if (!h.incomplete) {
      h.incomplete = true;
      // The limit holds between accepts too; this head may be the one to go.
      while (incompleteCount() > limits_.incompleteHeads && dropOldestIncomplete()) {}
      freed_.notify_all();
    }
    return;
  }
}

bool ConnectionSlots::leaveHeads(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = heads_.begin(); it != heads_.end(); ++it) {
    if (it->id == id) {
      heads_.erase(it);
      return true;
    }
  }
  return false;
}

void ConnectionSlots::enterUntrusted(std::uint64_t id, int fd, const WsConnection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  untrusted_.push_back({id, fd, &connection, Clock::now(), false});
  freed_.notify_all();  // an accept waiting for room times its wait by this one's grace from now
}

void ConnectionSlots::trust(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = untrusted_.begin(); it != untrusted_.end(); ++it) {
    if (it->id != id) continue;
    if (!it->dropped) untrusted_.erase(it);  // a dropped one is on its way out anyway
    return;
  }
}

bool ConnectionSlots::leaveUntrusted(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = untrusted_.begin(); it != untrusted_.end(); ++it) {
    if (it->id != id) continue;
    const bool dropped = it->dropped;
    untrusted_.erase(it);
    return !dropped;
  }
  return true;  // trusted: no longer listed
}

void ConnectionSlots::release(bool dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  if (dropped) --dropping_;
  freed_.notify_all();
}

ConnectionSlot::~ConnectionSlot() {
  if (!slots_) return;
  leaveHeads();
  leaveUntrusted();
  slots_->release(state_ == State::Dropped);
}

void ConnectionSlot::markIncomplete() {
  if (!markedIncomplete_) slots_->markIncomplete(id_);
  markedIncomplete_ = true;
}

bool ConnectionSlot::leaveHeads() {
  if (state_ == State::Reading) state_ = slots_->leaveHeads(id_) ? State::Left : State::Dropped;
  return state_ == State::Left;
}

void ConnectionSlot::enterUntrusted(int fd, WsConnection& connection) {
  slots_->enterUntrusted(id_, fd, connection);
  state_ = State::Untrusted;
  connection.setTrustHook([slots = slots_, id = id_] { slots->trust(id); });
}

void ConnectionSlot::leaveUntrusted() {
  if (state_ == State::Untrusted) state_ = slots_->leaveUntrusted(id_) ? State::Left : State::Dropped;
}

}  // namespace kelp::bridge
