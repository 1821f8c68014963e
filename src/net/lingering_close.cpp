#include "net/lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this many lingering sockets a new one is closed at once: a flood of
// closes must not hold descriptors the bridge needs for new clients.
constexpr std::size_t kMaxLingering = 256;
// The system raises no event when the peer takes bytes, and a socket shut
// for reading always polls readable, so the keeper looks again this often.
constexpr std::chrono::milliseconds kLookAgain{20};

// Takes and drops whatever the peer has sent, without waiting. (A socket
// shut for reading reads as ended at once, so the peer's own end cannot be
// told from here; a reset empties what was to be sent, which reads as
// delivered.)
void discardInbound(int fd) {
  std::uint8_t sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// The peer has acknowledged everything sent, or nothing more can be.
bool delivered(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent <= 0;
}

// Sends the end of stream and lets the descriptor go.
void end(int fd) {
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

struct Lingering {
  int fd;  // the keeper's own duplicate
  Clock::time_point until;
};

class Keeper {
 public:
  bool add(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() + kept_ >= kMaxLingering) return false;
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return false;  // no thread to keep it: the caller ends it at once
      }
      started_ = true;
    }
    waiting_.push_back({fd, Clock::now() + kDeliveryLimit});
    return true;
  }

 private:
  // The keeper's own thread: all it holds is its list; it never blocks
  // longer than kLookAgain, and it ends when it has nothing left to keep
  // (the next add starts another).
  void run() {
    std::vector<Lingering> held;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held.empty() && waiting_.empty()) {
          started_ = false;
          kept_ = 0;
          return;
        }
        held.insert(held.end(), waiting_.begin(), waiting_.end());
        waiting_.clear();
        kept_ = held.size();
      }
      std::this_thread::sleep_for(kLookAgain);
      const auto now = Clock::now();
      std::erase_if(held, [now](const Lingering& l) {
        discardInbound(l.fd);
        if (delivered(l.fd)) {
          end(l.fd);
          return true;
        }
        if (now < l.until) return false;
        ::shutdown(l.fd, SHUT_RDWR);
        ::close(l.fd);
        return true;
      });
      std::lock_guard<std::mutex> lock(mutex_);
      kept_ = held.size();
    }
  }

  std::mutex mutex_;                // guards waiting_, kept_ and started_
  std::vector<Lingering> waiting_;  // handed over, not yet taken by the thread
  std::size_t kept_ = 0;            // held by the thread, as of its last look
  bool started_ = false;
};

// Never destroyed: its detached thread may still be running at exit.
Keeper& keeper() {
  static Keeper* const k = new Keeper();
  return *k;
}

}  // namespace

void endWhenDelivered(std::int64_t socket) {
  if (socket < 0) return;
  const int fd = static_cast<int>(socket);
  discardInbound(fd);
  if (!delivered(fd)) {
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
      if (keeper().add(kept)) return;
      ::close(kept);
    }
  }
  ::shutdown(fd, SHUT_WR);
}

void awaitDelivered(std::int64_t socket, std::chrono::milliseconds limit) {
  if (socket < 0) return;
  const int fd = static_cast<int>(socket);
  const auto until = Clock::now() + limit;
  for (;;) {
    discardInbound(fd);
    if (delivered(fd)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    std::this_thread::sleep_for(std::min(left, kLookAgain));
  }
}

}  // namespace kelp::bridge
