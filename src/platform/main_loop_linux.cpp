#include "platform/main_loop.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelp::bridge::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Posted {
  std::function<void()> fn;
  bool quit = false;  // a quitMainLoop() marker, ordered with the posted callables
};

struct Watch {
  int fd;
  short events;
  std::shared_ptr<FdHandler> handler;  // shared so a handler may remove its own watch
};

struct Timer {
  Clock::duration period;
  Clock::time_point next;
  std::shared_ptr<TimerHandler> handler;
};

struct Loop {
  std::mutex mutex;  // guards queue, quitQueued, watches, timers, nextHandle
  std::deque<Posted> queue;
  bool quitQueued = false;
  std::map<LoopHandle, Watch> watches;
  std::map<LoopHandle, Timer> timers;
  LoopHandle nextHandle = 1;

  std::atomic<bool> running{false};
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  void wake() const {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, so a failed write is harmless.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void drainWake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
  }
};

// Never destroyed: detached threads may still post while the process exits.
Loop& loop() {
  static Loop* instance = new Loop;
  return *instance;
}

template <typename F, typename... Args>
void runGuarded(const F& f, Args... args) {
  // A throwing task must not take the whole process and its other tasks down.
  try {
    f(args...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main loop: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main loop: a task failed\n");
  }
}

// Runs the callables queued before this call; true when a quit marker was reached.
bool runPosted(Loop& l) {
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    budget = l.queue.size();
  }
  // Only what was queued on entry: a callable that keeps posting must not
  // starve descriptors and timers.
  while (budget-- > 0) {
    Posted item;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      if (l.queue.empty()) return false;
      item = std::move(l.queue.front());
      l.queue.pop_front();
      if (item.quit) {
        l.quitQueued = false;
        return true;
      }
    }
    runGuarded(item.fn);
  }
  return false;
}

void dispatchFds(Loop& l, const std::vector<pollfd>& fds, const std::vector<LoopHandle>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const short revents = fds[i + 1].revents;
    if (revents == 0) continue;
    std::shared_ptr<FdHandler> handler;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      auto it = l.watches.find(ids[i]);
      if (it == l.watches.end()) continue;  // removed by an earlier handler
      handler = it->second.handler;
      // A closed descriptor would be reported on every poll for ever.
      if (revents & POLLNVAL) l.watches.erase(it);
    }
    runGuarded(*handler, fds[i + 1].fd, revents);
  }
}

void dispatchTimers(Loop& l) {
  const Clock::time_point now = Clock::now();
  std::vector<LoopHandle> due;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    for (const auto& [id, t] : l.timers) {
      if (t.next <= now) due.push_back(id);
    }
  }
  for (LoopHandle id : due) {
    std::shared_ptr<TimerHandler> handler;
    {
      std::lock_guard<std::mutex> lock(l.mutex);
      auto it = l.timers.find(id);
      if (it == l.timers.end()) continue;
      Timer& t = it->second;
      t.next += t.period;
      if (t.next <= now) t.next = now + t.period;  // late: skip the missed ticks
      handler = t.handler;
    }
    runGuarded(*handler);
  }
}

// Builds the poll set (the wake descriptor first) and the time-out in ms.
int preparePoll(Loop& l, std::vector<pollfd>& fds, std::vector<LoopHandle>& ids) {
  fds.clear();
  ids.clear();
  fds.push_back(pollfd{l.wakeFd, POLLIN, 0});
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const auto& [id, w] : l.watches) {
    fds.push_back(pollfd{w.fd, w.events, 0});
    ids.push_back(id);
  }
  if (!l.queue.empty()) return 0;
  int timeout = -1;
  const Clock::time_point now = Clock::now();
  for (const auto& [id, t] : l.timers) {
    if (t.next <= now) return 0;
    // Round up so that we never wake just before the deadline and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(t.next - now).count();
    const int ms = wait > 60000 ? 60000 : static_cast<int>(wait);
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  return timeout;
}

}  // namespace

void runMainLoop() {
  Loop& l = loop();
  if (l.running.exchange(true)) return;
  std::vector<pollfd> fds;
  std::vector<LoopHandle> ids;
  for (;;) {
    const int timeout = preparePoll(l, fds, ids);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("main loop: poll");
      break;
    }
    if (n > 0 && fds[0].revents != 0) l.drainWake();
    if (runPosted(l)) break;
    if (n > 0) dispatchFds(l, fds, ids);
    dispatchTimers(l);
  }
  l.running.store(false);
}

void quitMainLoop() {
  Loop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.quitQueued) return;  // repeated quits before the loop sees one are one quit
    l.quitQueued = true;
    l.queue.push_back(Posted{{}, true});
  }
  l.wake();
}

void postToMain(std::function<void()> fn) {
  if (!fn) return;
  Loop& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.queue.push_back(Posted{std::move(fn), false});
  }
  l.wake();
}

bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

LoopHandle watchFd(int fd, short events, FdHandler handler) {
  if (fd < 0 || !handler) return 0;
  Loop& l = loop();
  LoopHandle id;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    id = l.nextHandle++;
    l.watches.emplace(id, Watch{fd, events, std::make_shared<FdHandler>(std::move(handler))});
  }
  l.wake();  // the loop may be blocked in a poll that does not include fd yet
  return id;
}

void unwatchFd(LoopHandle handle) {
  Loop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.watches.erase(handle);
}

LoopHandle addTimer(std::chrono::milliseconds period, TimerHandler handler) {
  if (!handler) return 0;
  if (period < std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
  Loop& l = loop();
  LoopHandle id;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    id = l.nextHandle++;
    l.timers.emplace(id, Timer{period, Clock::now() + period, std::make_shared<TimerHandler>(std::move(handler))});
  }
  l.wake();
  return id;
}

void removeTimer(LoopHandle handle) {
  Loop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.timers.erase(handle);
}

}  // namespace kelp::bridge::platform
