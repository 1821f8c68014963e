#include "net/ws_outbox.h"

#include "net/lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>

namespace kelp::bridge {

namespace {

// How often a writer waiting for room looks again at the deadlines: a close
// pushed meanwhile shortens its wait, and poll has nothing to wake it for it.
constexpr std::chrono::milliseconds kPollSlice{100};

// Writes as much of the two pieces as the socket takes now, without waiting.
// The count written (0 when the socket is full), or -1 when the peer is gone.
long sendNow(std::int64_t socket, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
             std::size_t bodySize) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(head), headSize}, {const_cast<std::uint8_t*>(body), bodySize}};
  int first = parts[0].iov_len == 0 ? 1 : 0;
  const int count = parts[1].iov_len == 0 ? 1 : 2;
  long written = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    const ssize_t n = ::sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return written;
    if (n <= 0) return -1;
    written += n;
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return written;
}

// Room the close frame needs in the socket beyond what is on the wire: its
// header and a reason of at most 123 bytes, with some to spare.
constexpr std::size_t kCloseFrameRoom = 256;
// A remainder beyond this is not given room: the close frame stays behind it.
constexpr std::size_t kMostRoomMade = 8u << 20;

// Lets the socket take `need` more bytes than it holds now, so that a close
// frame reaches a peer that reads only later. The system doubles what it is
// asked for and counts its own bookkeeping against the buffer: asking for the
// current size plus the bytes leaves room for them twice over. It caps the
// size at the system's maximum, which must not leave the buffer smaller
// than it was (an unset buffer grows on its own beyond that maximum).
void makeRoom(std::int64_t socket, std::size_t need) {
  if (need > kMostRoomMade) return;
  const int fd = static_cast<int>(socket);
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0 || current <= 0) return;
  long most = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> most;
  if (most <= 0) return;
  const long wanted = std::min(static_cast<long>(current) + static_cast<long>(need), most);
  if (2 * wanted <= current) return;
  const int asked = static_cast<int>(wanted);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

}  // namespace

WsOutbox::WsOutbox(std::int64_t socket, Limits limits, std::function<void()> onStall, std::function<void(End)> onEnd)
    : socket_(socket), limits_(limits), onStall_(std::move(onStall)), onEnd_(std::move(onEnd)) {}

WsOutbox::~WsOutbox() { shutDown(); }

WsOutbox::Result WsOutbox::push(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                                std::size_t bodySize) {
  const std::size_t size = headSize + bodySize;
  std::unique_lock<std::mutex> lock(mutex_);
  if (end_ != End::Open || closing_) return Result::Ended;
  // Once stalled, only the close message may follow. stall() lets go of the
  // lock while onStall pushes it, and nothing else may slip in ahead of it.
  if (stalled_ && kind != Kind::Last) return Result::Ended;
  const std::size_t waiting = kind == Kind::Audio ? audioBytes_ : keptBytes_;
  if (kind != Kind::Last && waiting != 0 && waiting + size > limits_.maxKeptBytes) {
    stall(lock);  // what may not be dropped is not dropped: the connection ends instead
    return Result::Ended;
  }
  if (kind == Kind::Last) {
    closing_ = true;
    closeDeadline_ = Clock::now() + limits_.closeFlushLimit;
  }
  if (wireBusy_ || !queue_.empty()) {
    queueLocked(kind, head, headSize, body, bodySize);
    return wakeWriter(lock) ? Result::Queued : Result::Ended;
  }

  // Nothing waits before this message: try it from this thread.
  wireBusy_ = true;
  wireBytes_ = size;
  lock.unlock();
  const long n = sendNow(socket_, head, headSize, body, bodySize);
  lock.lock();
  wireBusy_ = false;
  if (n < 0) {
    endAndFinish(lock, End::Broken);
    return Result::Ended;
  }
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
  if (end_ != End::Open) return Result::Ended;
  // The socket is full: the rest waits first in line, ahead of what others
  // queued meanwhile.
  Message rest;
  rest.kind = kind;
  rest.started = written != 0;
  rest.waitingSince = Clock::now();
  rest.bytes.reserve(size - written);
  if (written < headSize) {
    rest.bytes.insert(rest.bytes.end(), head + written, head + headSize);
    if (bodySize != 0) rest.bytes.insert(rest.bytes.end(), body, body + bodySize);
  } else {
    rest.bytes.insert(rest.bytes.end(), body + (written - headSize), body + bodySize);
  }
  (kind == Kind::Audio ? audioBytes_ : keptBytes_) += rest.bytes.size();
  queue_.push_front(std::move(rest));
  return wakeWriter(lock) ? Result::Queued : Result::Ended;
}

void WsOutbox::queueLocked(Kind kind, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                           std::size_t bodySize) {
  Message m;
  m.kind = kind;
  m.waitingSince = Clock::now();
  m.bytes.reserve(headSize + bodySize);
  m.bytes.insert(m.bytes.end(), head, head + headSize);
  if (bodySize != 0) m.bytes.insert(m.bytes.end(), body, body + bodySize);
  (kind == Kind::Audio ? audioBytes_ : keptBytes_) += m.bytes.size();
  queue_.push_back(std::move(m));
}

bool WsOutbox::wakeWriter(std::unique_lock<std::mutex>& lock) {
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

void WsOutbox::stall(std::unique_lock<std::mutex>& lock) {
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
  queue_.clear();
  audioBytes_ = 0;
  keptBytes_ = 0;
  // What must still go out before the close frame: a message being written
  // now, or one partly written that waits. The peer's socket is full, and it
  // may read only once the connection has ended; the close frame is only
  // sure to reach it from the socket's own buffer.
  std::size_t ahead = wireBusy_ ? wireBytes_ : 0;
  if (onWire) {
    ahead += onWire->bytes.size();
    (onWire->kind == Kind::Audio ? audioBytes_ : keptBytes_) += onWire->bytes.size();
    queue_.push_back(std::move(*onWire));
  }
  lock.unlock();
  makeRoom(socket_, ahead + kCloseFrameRoom);
  if (onStall_) onStall_();
  lock.lock();
  if (!closing_) endAndFinish(lock, End::Stalled);
}

bool WsOutbox::endLocked(End why) {
  if (end_ != End::Open) return false;
  end_ = why;
  queue_.clear();
  audioBytes_ = 0;
  keptBytes_ = 0;
  return true;
}

void WsOutbox::endAndFinish(std::unique_lock<std::mutex>& lock, End why) {
  if (!endLocked(why)) return;
  const bool lastWritten = lastWritten_;
  lock.unlock();
  finish(why, lastWritten);
  lock.lock();
}

void WsOutbox::finish(End why, bool lastWritten) {
  // Wakes a reader from its recv; a writer in poll looks again within
  // kPollSlice. Once the close frame is in the socket's hands, the end of
  // stream follows only when the peer has it (see endWhenDelivered), and the
  // owner closes its descriptor without a shutdown.
  if (lastWritten) {
    ::shutdown(static_cast<int>(socket_), SHUT_RD);
    endWhenDelivered(socket_);
  } else {
    ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
  }
  changed_.notify_all();
  if (why != End::Abandoned && onEnd_) onEnd_(why);
}

void WsOutbox::writeLoop() {
  Clock::time_point progress{};  // when the socket last took bytes from this thread
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return end_ != End::Open || (!wireBusy_ && !queue_.empty()); });
    if (end_ != End::Open) return;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    (m.kind == Kind::Audio ? audioBytes_ : keptBytes_) -= m.bytes.size();
    wireBusy_ = true;
    wireBytes_ = m.bytes.size();
    lock.unlock();

    // The peer is not to blame for time in which nothing waited for it.
    progress = std::max(progress, m.waitingSince);
    std::size_t sent = 0;
    bool broken = false;
    while (sent < m.bytes.size()) {
      const long n = sendNow(socket_, m.bytes.data() + sent, m.bytes.size() - sent, nullptr, 0);
      if (n < 0) {
        broken = true;
        break;
      }
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progress = Clock::now();
        continue;
      }
      // The socket is full. Once stalled, only the close frame's flush time
      // counts; while closing, whichever of the two ends first.
      lock.lock();
      if (end_ != End::Open) break;  // ended by another thread, which finished it
      Clock::time_point deadline = progress + limits_.stallLimit;
      if (closing_) deadline = stalled_ ? closeDeadline_ : std::min(deadline, closeDeadline_);
      const auto now = Clock::now();
      if (now >= deadline) {
        if (closing_) {
          endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
          return;
        }
        stall(lock);  // may push the close frame, which then waits behind m
        if (end_ != End::Open) return;
        lock.unlock();
        continue;
      }
      lock.unlock();
      const auto wait =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
                   kPollSlice);
      pollfd p{static_cast<int>(socket_), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(wait.count()));  // EINTR and time-outs alike: look again
    }

    if (!lock.owns_lock()) lock.lock();
    wireBusy_ = false;
    if (broken) {
      endAndFinish(lock, End::Broken);
      return;
    }
    if (end_ != End::Open) return;
    if (m.kind == Kind::Last) {
      lastWritten_ = true;
      endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
      return;
    }
    changed_.notify_all();
  }
}

void WsOutbox::shutDown() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_ && end_ == End::Open) changed_.wait_until(lock, closeDeadline_, [this] { return end_ != End::Open; });
  endAndFinish(lock, End::Abandoned);
  lock.unlock();
  if (writer_.joinable()) writer_.join();
}

void WsOutbox::awaitAudioRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [this] { return audioBytes_ <= limits_.maxAudioBytes || closing_ || stalled_ || end_ != End::Open; });
}

void WsOutbox::awaitLast() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!closing_) return;
  if (changed_.wait_until(lock, closeDeadline_, [this] { return end_ != End::Open; })) return;
  // The writer ends it too once it sees the deadline; whoever is first.
  endAndFinish(lock, stalled_ ? End::Stalled : End::Closed);
}

WsOutbox::End WsOutbox::end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

bool WsOutbox::stalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

}  // namespace kelp::bridge
