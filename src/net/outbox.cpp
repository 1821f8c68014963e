#include "net/outbox.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace kelp::bridge {

namespace {

// How often a writer waiting for room looks again at the deadlines: a Last
// message pushed meanwhile shortens its wait, and the wire has nothing to
// wake it for it.
constexpr std::chrono::milliseconds kRoomSlice{100};

}  // namespace

Outbox::Outbox(OutboxWire& wire, Policy policy, StallHandler onStall, EndHandler onEnd)
    : wire_(wire), policy_(policy), onStall_(std::move(onStall)), onEnd_(std::move(onEnd)) {}

Outbox::~Outbox() { shutDown(); }

Outbox::Result Outbox::push(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                            std::size_t bodySize, std::uint64_t tag) {
  const std::size_t size = headSize + bodySize;
  std::unique_lock<std::mutex> lock(mutex_);
  if (end_ != End::Open || closing_) return Result::Ended;
  // Once stalled, only the Last message may follow. stall() lets go of the
  // lock while onStall pushes it, and nothing else may slip in ahead of it.
  if (stalled_ && kind != Kind::Last) return Result::Ended;
  if (kind != Kind::Last) {
    const std::size_t waiting = bytesOf(kind);
    if (kind == Kind::Audio && waiting != 0 && waiting + size > policy_.refuseAudioBeyond) return Result::Full;
    if (waiting != 0 && waiting + size > policy_.stallBeyond) {
      stall(lock);
      return Result::Ended;
    }
  }
  if (kind == Kind::Last) {
    closing_ = true;
    closeDeadline_ = Clock::now() + policy_.closeFlushLimit;
  }
  if (wireBusy_ || !queue_.empty()) {
    Message m;
    m.kind = kind;
    m.tag = tag;
    m.waitingSince = Clock::now();
    m.bytes.reserve(size);
    m.bytes.insert(m.bytes.end(), head, head + headSize);
    if (bodySize != 0) m.bytes.insert(m.bytes.end(), body, body + bodySize);
    bytesOf(kind) += m.bytes.size();
    queue_.push_back(std::move(m));
    return wakeWriter(lock) ? Result::Queued : Result::Lost;
  }

  // Nothing waits before this message: try it from this thread.
  wireBusy_ = true;
  wireBytes_ = size;
  wireTag_ = tag;
  lock.unlock();
  const long n = wire_.writeNow(head, headSize, body, bodySize);
  lock.lock();
  if (n < 0) endAndFinish(lock, End::Broken);
  wireBusy_ = false;
  // Only a writer with something queued, or a thread waiting for the wire,
  // has anything to wake for: waking a parked writer on every message would
  // cost a context switch per block.
  if (wireWatchers_ != 0 || !queue_.empty()) changed_.notify_all();
  if (n < 0) return Result::Lost;
  const auto written = static_cast<std::size_t>(n);
  if (written == size) {
    if (kind == Kind::Last) {
      lastWritten_ = true;
      endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
    } else if (!queue_.empty() && end_ == End::Open) {
      wakeWriter(lock);  // others queued behind while this one went out
    }
    return Result::Sent;
  }
  if (end_ != End::Open) return Result::Lost;
  // The peer is full: the rest waits first in line, ahead of what others
  // queued meanwhile.
  Message rest;
  rest.kind = kind;
  rest.tag = tag;
  rest.started = written != 0;
  rest.waitingSince = Clock::now();
  rest.bytes.reserve(size - written);
  if (written < headSize) {
    rest.bytes.insert(rest.bytes.end(), head + written, head + headSize);
    if (bodySize != 0) rest.bytes.insert(rest.bytes.end(), body, body + bodySize);
  } else {
    rest.bytes.insert(rest.bytes.end(), body + (written - headSize), body + bodySize);
  }
  bytesOf(kind) += rest.bytes.size();
  queue_.push_front(std::move(rest));
  return wakeWriter(lock) ? Result::Queued : Result::Lost;
}

bool Outbox::wakeWriter(std::unique_lock<std::mutex>& lock) {
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      endAndFinish(lock, End::Broken);  // nobody would ever write what waits
      return false;
    }
  }
  changed_.notify_all();
  return true;
}

void Outbox::dropQueueLocked() {
  for (const Message& m : queue_)
    if (m.tag != 0) lost_.push_back(m.tag);
  queue_.clear();
  audioBytes_ = 0;
  keptBytes_ = 0;
}

void Outbox::stall(std::unique_lock<std::mutex>& lock) {
  if (stalled_ || end_ != End::Open) return;
  stalled_ = true;
  // A message partly on the wire stays, or what follows it would be garbage.
  std::optional<Message> onWire;
  if (!queue_.empty() && queue_.front().started) {
    onWire = std::move(queue_.front());
    queue_.pop_front();
  }
  std::uint64_t lost = 0;
  for (const Message& m : queue_) lost += m.kind == Kind::Audio ? 1 : 0;
  dropped_.fetch_add(lost, std::memory_order_relaxed);
  dropQueueLocked();
  // What must still go out before a Last message: a message being written
  // now, or one partly written that waits.
  std::size_t ahead = wireBusy_ ? wireBytes_ : 0;
  if (onWire) {
    ahead += onWire->bytes.size();
    bytesOf(onWire->kind) += onWire->bytes.size();
    queue_.push_back(std::move(*onWire));
  }
  lock.unlock();
  wire_.makeRoom(ahead);
  if (onStall_) onStall_();
  lock.lock();
  if (!closing_) endAndFinish(lock, End::Stalled);
}

void Outbox::endAndFinish(std::unique_lock<std::mutex>& lock, End why) {
  if (end_ != End::Open) return;
  end_ = why;
  dropQueueLocked();
  // Called before the thread on the wire lets go: its message is not out.
  if (wireBusy_ && wireTag_ != 0) lost_.push_back(wireTag_);
  std::vector<std::uint64_t> lost = std::move(lost_);
  lost_.clear();
  const bool lastWritten = lastWritten_;
  lock.unlock();
  wire_.hangUp(lastWritten);
  changed_.notify_all();
  if (why != End::Abandoned && onEnd_) onEnd_(why, lost);
  lock.lock();
}

Outbox::Clock::time_point Outbox::deadlineLocked(Clock::time_point progress) const {
  // Once stalled, only the Last message's flush time counts; while closing,
  // whichever of the two ends first.
  Clock::time_point deadline =
      policy_.stallLimit.count() > 0 ? progress + policy_.stallLimit : Clock::time_point::max();
  if (closing_) deadline = stalled_ ? closeDeadline_ : std::min(deadline, closeDeadline_);
  return deadline;
}

void Outbox::writeLoop() {
  Clock::time_point progress{};  // when the wire last took bytes from this thread
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return end_ != End::Open || (!wireBusy_ && !queue_.empty()); });
    if (end_ != End::Open) return;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    bytesOf(m.kind) -= m.bytes.size();
    wireBusy_ = true;
    wireBytes_ = m.bytes.size();
    wireTag_ = m.tag;
    lock.unlock();

    // The peer is not to blame for time in which nothing waited for it.
    progress = std::max(progress, m.waitingSince);
    std::size_t sent = 0;
    bool broken = false;
    while (sent < m.bytes.size()) {
      const long n = wire_.writeNow(m.bytes.data() + sent, m.bytes.size() - sent, nullptr, 0);
      if (n < 0) {
        broken = true;
        break;
      }
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progress = Clock::now();
        continue;
      }
      lock.lock();
      if (end_ != End::Open) break;  // ended by another thread, which finished it
      const Clock::time_point deadline = deadlineLocked(progress);
      const auto now = Clock::now();
      if (now >= deadline) {
        if (closing_) {
          endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
        } else {
          stall(lock);  // may push the Last message, which then waits behind m
        }
        if (end_ != End::Open) {
          wireBusy_ = false;
          changed_.notify_all();
          return;
        }
        lock.unlock();
        continue;
      }
      lock.unlock();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      wire_.awaitRoom(std::min(left + std::chrono::milliseconds(1), kRoomSlice));
    }

    if (!lock.owns_lock()) lock.lock();
    if (broken) endAndFinish(lock, End::Broken);
    wireBusy_ = false;
    changed_.notify_all();
    if (end_ != End::Open) return;
    if (m.kind == Kind::Last) {
      lastWritten_ = true;
      endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
      return;
    }
  }
}

void Outbox::shutDown() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_ && end_ == End::Open) changed_.wait_until(lock, closeDeadline_, [this] { return end_ != End::Open; });
  endAndFinish(lock, End::Abandoned);
  lock.unlock();
  // No writer is started once the outbox has ended.
  if (writer_.joinable()) writer_.join();
  lock.lock();
  // A pusher may still be offering its message to the wire.
  ++wireWatchers_;
  changed_.wait(lock, [this] { return !wireBusy_; });
  --wireWatchers_;
}

void Outbox::awaitAudioRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return audioBytes_ <= policy_.audioRoom || closing_ || stalled_ || end_ != End::Open; });
}

void Outbox::awaitLast() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closing_) return;
  if (changed_.wait_until(lock, closeDeadline_, [this] { return end_ != End::Open; })) return;
  // The writer ends it too once it sees the deadline; whoever is first.
  endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
}

bool Outbox::awaitEmpty(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++wireWatchers_;
  const bool emptied =
      changed_.wait_until(lock, until, [this] { return end_ != End::Open || (queue_.empty() && !wireBusy_); });
  --wireWatchers_;
  return emptied && end_ == End::Open;
}

Outbox::End Outbox::end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

bool Outbox::stalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

}  // namespace kelp::bridge
