#include "net/ws_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Kind = WsOutbox::Kind;
using Result = WsOutbox::Result;
using End = WsOutbox::End;

// A test message: its total length, the stream (sender) and index it
// belongs to, then filler that depends on both, so a message that arrives
// cut, joined to another or out of place shows.
constexpr std::size_t kHead = 12;

// One KiB as a size, so that products such as 64 * kKiB are sizes too.
constexpr std::size_t kKiB = 1024;

void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint8_t fillerOf(std::uint32_t stream, std::uint32_t index, std::size_t at) {
  return static_cast<std::uint8_t>(stream * 31 + index * 7 + at);
}

Bytes message(std::uint32_t stream, std::uint32_t index, std::size_t size) {
  Bytes m(std::max(size, kHead));
  store32(m.data(), static_cast<std::uint32_t>(m.size()));
  store32(m.data() + 4, stream);
  store32(m.data() + 8, index);
  for (std::size_t i = kHead; i < m.size(); ++i) m[i] = fillerOf(stream, index, i);
  return m;
}

struct Seen {
  std::uint32_t stream, index;
  bool operator==(const Seen&) const = default;
};

// Splits what the peer read into messages; a cut or damaged one fails the test.
// complete: false when the bytes end inside a message.
std::vector<Seen> parse(const Bytes& bytes, bool* complete = nullptr) {
  std::vector<Seen> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kHead) {
    const std::uint32_t size = load32(bytes.data() + at);
    if (size < kHead) {
      ADD_FAILURE() << "damaged message at byte " << at;
      return out;
    }
    if (bytes.size() - at < size) break;
    const std::uint32_t stream = load32(bytes.data() + at + 4), index = load32(bytes.data() + at + 8);
    for (std::size_t i = kHead; i < size; ++i)
      if (bytes[at + i] != fillerOf(stream, index, i)) {
        ADD_FAILURE() << "message " << stream << "/" << index << " damaged at byte " << i;
        return out;
      }
    out.push_back({stream, index});
    at += size;
  }
  if (complete)
    *complete = at == bytes.size();
  else
    EXPECT_EQ(at, bytes.size()) << "the bytes end inside a message";
  return out;
}

// The far end of a socket pair whose near end belongs to an outbox, with a
// small send buffer so that it fills after a few KiB.
class OutboxPair {
 public:
  explicit OutboxPair(WsOutbox::Limits limits, std::function<void(WsOutbox&)> onStall = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    near_ = fds[0];
    far_ = fds[1];
    outbox = std::make_unique<WsOutbox>(
        near_, limits,
        [this, onStall] {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stalls_;
          }
          changed_.notify_all();
          if (onStall) onStall(*outbox);
        },
        [this](End why) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ends_.push_back(why);
          }
          changed_.notify_all();
        });
  }
  ~OutboxPair() {
    outbox.reset();
    ::close(near_);
    if (far_ >= 0) ::close(far_);
  }

  Result push(Kind kind, const Bytes& m) { return outbox->push(kind, m.data(), m.size()); }

  // Pushes messages of stream 0 until one has to wait: the socket is full
  // and the writer is stuck on that one, which is partly on the wire (64 KiB
  // never fit the small buffer whole). How many were pushed.
  std::uint32_t fill(Kind kind = Kind::Kept) {
    std::uint32_t i = 0;
    while (push(kind, message(0, i, 64 * kKiB)) == Result::Sent) ++i;
    return i + 1;
  }

  // Everything the far end gets until the stream ends (or the deadline).
  // read, when given, follows the count as it grows.
  Bytes readToEnd(std::chrono::milliseconds limit = 10s, std::atomic<std::size_t>* read = nullptr) {
    Bytes all;
    const auto deadline = Clock::now() + limit;
    std::uint8_t block[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ADD_FAILURE() << "the stream did not end";
        return all;
      }
      pollfd p{far_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(far_, block, sizeof block, 0);
      if (n <= 0) return all;
      all.insert(all.end(), block, block + n);
      if (read) read->store(all.size());
    }
  }

  // Reads exactly n bytes.
  Bytes read(std::size_t n) {
    Bytes got(n);
    std::size_t at = 0;
    while (at < n) {
      const ssize_t r = ::recv(far_, got.data() + at, n - at, 0);
      if (r <= 0) {
        ADD_FAILURE() << "the stream ended early";
        got.resize(at);
        return got;
      }
      at += static_cast<std::size_t>(r);
    }
    return got;
  }

  // Waits, without reading, until the near end has shut its writing down.
  bool seesShutdown(std::chrono::milliseconds limit = 10s) {
    pollfd p{far_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLRDHUP);
  }

  bool waitStalls(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stalls_ >= n; });
  }
  std::optional<End> waitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !ends_.empty(); })) return std::nullopt;
    return ends_.front();
  }
  std::vector<End> ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }
  int stalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalls_;
  }

  void closeFar() {
    ::close(far_);
    far_ = -1;
  }

  std::unique_ptr<WsOutbox> outbox;

 private:
  int near_ = -1, far_ = -1;
  std::mutex mutex_;  // guards stalls_ and ends_
  std::condition_variable changed_;
  int stalls_ = 0;
  std::vector<End> ends_;
};

WsOutbox::Limits limits(std::size_t droppable, std::size_t kept, std::chrono::milliseconds stall = 60s,
                        std::chrono::milliseconds flush = 10s) {
  WsOutbox::Limits l;
  l.maxAudioBytes = droppable;
  l.maxKeptBytes = kept;
  l.stallLimit = stall;
  l.closeFlushLimit = flush;
  return l;
}

// Several threads pushing at once, some messages far larger than the socket
// holds, others small enough to go out directly: each thread's messages
// arrive whole and in the order it pushed them, all of them.
TEST(WsOutbox, MessagesLeaveWholeInTheOrderTheyWerePushed) {
  OutboxPair p(limits(1u << 30, 1u << 30));
  constexpr std::uint32_t kThreads = 4, kPerThread = 400;
  Bytes got;
  std::thread reader([&] { got = p.readToEnd(60s); });
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&p, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        const std::size_t size = i % 50 == 0 ? 300000 : 16 + (i * 97 + t * 13) % 3000;
        const Kind kind = i % 3 == 0 ? Kind::Kept : Kind::Audio;
        const Result r = p.push(kind, message(t + 1, i, size));
        ASSERT_TRUE(r == Result::Sent || r == Result::Queued) << "thread " << t << " message " << i;
      }
    });
  }
  for (auto& s : senders) s.join();
  const Bytes last = message(99, 0, 16);
  const Result closing = p.push(Kind::Last, last);
  EXPECT_TRUE(closing == Result::Sent || closing == Result::Queued);
  EXPECT_EQ(p.push(Kind::Kept, last), Result::Ended) << "nothing is taken after the last message";
  reader.join();

  const std::vector<Seen> seen = parse(got);
  std::vector<std::uint32_t> next(kThreads + 1, 0);
  std::size_t count = 0;
  for (const Seen& s : seen) {
    if (s.stream == 99) break;
    ASSERT_GE(s.stream, 1u);
    ASSERT_LE(s.stream, kThreads);
    ASSERT_EQ(s.index, next[s.stream]) << "stream " << s.stream;
    ++next[s.stream];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Seen{99, 0})) << "the close message comes last";
  EXPECT_EQ(p.outbox->dropped(), 0u);
  EXPECT_EQ(p.ends(), std::vector<End>{End::Closed});
}

// With the socket full, audio beyond the bound is taken all the same, and
// text of any amount below its own bound waits its turn; meanwhile the
// peer's reader is held back until the peer has taken enough of the audio.
// Everything arrives, in order, once the peer reads.
TEST(WsOutbox, AudioBeyondTheBoundIsKeptAndHoldsTheReaderBack) {
  constexpr std::size_t kBound = 64 * kKiB, kBlock = 16 * kKiB;
  constexpr std::uint32_t kBlocks = 20;
  OutboxPair p(limits(kBound, 1u << 30));
  const std::uint32_t filled = p.fill();
  std::vector<Seen> expected;
  for (std::uint32_t i = 0; i < filled; ++i) expected.push_back({0, i});
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(p.push(Kind::Audio, message(1, i, kBlock)), Result::Queued) << i;
    expected.push_back({1, i});
    ASSERT_EQ(p.push(Kind::Kept, message(2, i, kBlock)), Result::Queued) << i;
    expected.push_back({2, i});
  }
  expected.push_back({9, 0});

  // The reader is let go once no more than four blocks of audio wait: the
  // writer has taken block 16, so the peer has read at least what came
  // before block 15, less what the socket's buffers hold.
  std::atomic<std::size_t> read{0};
  std::atomic<std::size_t> readWhenLetGo{0};
  std::thread waiter([&] {
    p.outbox->awaitAudioRoom();
    readWhenLetGo = read.load();
    p.push(Kind::Last, message(9, 0, 16));  // a close lets a reader go at once, so only now
  });
  Bytes got = p.readToEnd(10s, &read);
  waiter.join();
  EXPECT_EQ(parse(got), expected);
  EXPECT_EQ(p.outbox->dropped(), 0u);
  const std::size_t before15 = (std::size_t{filled} - 1) * 64 * kKiB + 30 * kBlock;
  EXPECT_GE(readWhenLetGo.load() + 64 * kKiB, before15) << "the reader was let go too early";
  // Nothing waits now: no wait at all.
  p.outbox->awaitAudioRoom();
}

// A peer that takes nothing stalls as before, and a reader held back for
// its audio is let go by the stall (the close follows), not held for good.
TEST(WsOutbox, AReaderHeldBackIsLetGoWhenThePeerStalls) {
  constexpr auto kStall = 300ms;
  OutboxPair p(limits(16 * kKiB, 1u << 30, kStall, 200ms), [](WsOutbox& o) {
    const Bytes bye = message(9, 0, 16);
    o.push(Kind::Last, bye.data(), bye.size());
  });
  p.fill();
  ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 16 * kKiB)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Audio, message(1, 1, 16 * kKiB)), Result::Queued);
  const auto start = Clock::now();
  p.outbox->awaitAudioRoom();
  EXPECT_GE(Clock::now() - start, kStall - 50ms);
  EXPECT_TRUE(p.outbox->stalled());
  EXPECT_EQ(p.outbox->dropped(), 2u);
}

// Neither text nor audio is dropped: a peer that lets more than the bound
// of either pile up has stalled, and is closed instead.
TEST(WsOutbox, TextOrAudioBeyondTheKeptBoundStallsThePeerInsteadOfBeingDropped) {
  for (const Kind kind : {Kind::Kept, Kind::Audio}) {
    SCOPED_TRACE(kind == Kind::Kept ? "text" : "audio");
    constexpr std::size_t kBound = 64 * kKiB, kBlock = 16 * kKiB;
    OutboxPair p(limits(kBound, kBound), [](WsOutbox& o) {
      const Bytes bye = message(9, 0, 16);
      o.push(Kind::Last, bye.data(), bye.size());
    });
    // The writer's message is of the other kind, so that it counts against
    // no bound of this one.
    p.fill(kind == Kind::Kept ? Kind::Audio : Kind::Kept);
    std::uint32_t queued = 0;
    Result r;
    while ((r = p.push(kind, message(2, queued, kBlock))) == Result::Queued) ++queued;
    EXPECT_EQ(r, Result::Ended);
    EXPECT_EQ(queued, 4u) << "64 KiB holds four 16 KiB blocks";
    EXPECT_EQ(p.stalls(), 1);
    EXPECT_TRUE(p.outbox->stalled());
    EXPECT_EQ(p.push(Kind::Kept, message(2, 99, 16)), Result::Ended);
    EXPECT_EQ(p.outbox->dropped(), kind == Kind::Audio ? queued : 0u);

    // What waited is gone; the message on the wire is completed, the close
    // message follows, then the stream ends.
    const std::vector<Seen> seen = parse(p.readToEnd());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), (Seen{9, 0}));
    for (const Seen& s : seen) EXPECT_NE(s.stream, 2u) << "a block that waited went out after the stall";
    EXPECT_EQ(p.waitEnd(), End::Stalled);
  }
}

// The writer is stuck with the peer taking nothing: after the stall limit,
// what waits is dropped (audio counted), onStall pushes the close message,
// and a peer that reads after all gets the message that was on the wire,
// whole, then the close message, then the end.
TEST(WsOutbox, APeerThatTakesNothingForTheStallLimitIsClosed) {
  constexpr auto kStall = 300ms;
  OutboxPair p(limits(1u << 30, 1u << 30, kStall), [](WsOutbox& o) {
    const Bytes bye = message(9, 0, 16);
    o.push(Kind::Last, bye.data(), bye.size());
  });
  const auto start = Clock::now();
  ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 256 * kKiB)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Audio, message(1, 1, 1024)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Audio, message(1, 2, 1024)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Kept, message(2, 0, 1024)), Result::Queued);
  ASSERT_TRUE(p.waitStalls(1));
  EXPECT_GE(Clock::now() - start, kStall);
  EXPECT_TRUE(p.outbox->stalled());
  EXPECT_EQ(p.outbox->dropped(), 2u) << "the two blocks that waited";
  EXPECT_EQ(p.push(Kind::Audio, message(1, 3, 16)), Result::Ended);

  EXPECT_EQ(parse(p.readToEnd()), (std::vector<Seen>{{1, 0}, {9, 0}}));
  EXPECT_EQ(p.waitEnd(), End::Stalled);
  EXPECT_EQ(p.stalls(), 1);
}

// Only time in which the socket took nothing while something waited counts:
// a peer that reads slowly, and time in which nothing waited, do not.
TEST(WsOutbox, SlowReadingAndIdleTimeAreNoStall) {
  constexpr auto kStall = 500ms;
  OutboxPair p(limits(1u << 30, 1u << 30, kStall));
  // 1 MiB read in 64 KiB bites, one every 100 ms: about 1.6 s in all, three
  // times the stall limit, with progress five times within each.
  const Bytes big = message(1, 0, 1 << 20);
  ASSERT_EQ(p.push(Kind::Audio, big), Result::Queued);
  Bytes got;
  while (got.size() < big.size()) {
    std::this_thread::sleep_for(100ms);  // the slow reader under test
    const Bytes bite = p.read(std::min<std::size_t>(64 * kKiB, big.size() - got.size()));
    got.insert(got.end(), bite.begin(), bite.end());
  }
  EXPECT_EQ(got, big);
  EXPECT_FALSE(p.outbox->stalled());

  // Nothing waits for longer than the limit; then the next message finds the
  // socket full at once. Its wait starts now, not at the last progress.
  std::this_thread::sleep_for(kStall + 200ms);  // idle time under test
  ASSERT_EQ(p.push(Kind::Audio, message(1, 1, 256 * kKiB)), Result::Queued);
  const Bytes next = p.read(256 * kKiB);
  EXPECT_EQ(parse(next), (std::vector<Seen>{{1, 1}}));
  EXPECT_FALSE(p.outbox->stalled());
  EXPECT_EQ(p.stalls(), 0);
}

// A close pushed while the writer is stuck: nothing is taken after it, and
// once the flush time is up the socket is shut down without the close
// message, which cannot follow half a message.
TEST(WsOutbox, CloseWhileTheWriterIsBlockedEndsWithinTheFlushTime) {
  OutboxPair p(limits(1u << 30, 1u << 30, 60s, 200ms));
  ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 256 * kKiB)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Last, message(9, 0, 16)), Result::Queued);
  EXPECT_EQ(p.push(Kind::Kept, message(2, 0, 16)), Result::Ended);
  EXPECT_TRUE(p.seesShutdown());
  EXPECT_EQ(p.waitEnd(), End::Closed);

  bool complete = true;
  EXPECT_TRUE(parse(p.readToEnd(), &complete).empty());
  EXPECT_FALSE(complete) << "the first message cannot have gone out whole";
  EXPECT_FALSE(p.outbox->stalled());
}

// awaitLast returns once the close frame's outbox has ended, here when its
// flush time runs out with the peer not reading; with no close frame pushed
// there is nothing to wait for.
TEST(WsOutbox, AwaitLastWaitsForTheEndOfTheClose) {
  OutboxPair p(limits(1u << 30, 1u << 30, 60s, 200ms));
  p.outbox->awaitLast();
  EXPECT_EQ(p.outbox->end(), End::Open);
  ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 256 * kKiB)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Last, message(9, 0, 16)), Result::Queued);
  p.outbox->awaitLast();
  EXPECT_EQ(p.outbox->end(), End::Closed);
  p.outbox->awaitLast();  // and at once when it has
}

// A close behind waiting messages lets them out first when the peer reads.
TEST(WsOutbox, CloseGoesOutAfterWhatWaitedBeforeIt) {
  OutboxPair p(limits(1u << 30, 1u << 30));
  const std::uint32_t filled = p.fill();
  ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 100000)), Result::Queued);
  ASSERT_EQ(p.push(Kind::Last, message(9, 0, 16)), Result::Queued);
  const std::vector<Seen> seen = parse(p.readToEnd());
  ASSERT_EQ(seen.size(), filled + 2u);
  EXPECT_EQ(seen[filled], (Seen{1, 0}));
  EXPECT_EQ(seen[filled + 1], (Seen{9, 0}));
  EXPECT_EQ(p.waitEnd(), End::Closed);
}

// Shutting the outbox down while its writer waits for room returns at once,
// without onEnd; a peer that is gone ends it as broken.
TEST(WsOutbox, ShutDownWhileBlockedReturnsAndAVanishedPeerBreaksIt) {
  {
    OutboxPair p(limits(1u << 30, 1u << 30));
    ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 256 * kKiB)), Result::Queued);
    p.outbox->shutDown();
    EXPECT_EQ(p.outbox->end(), End::Abandoned);
    EXPECT_TRUE(p.ends().empty());
    EXPECT_EQ(p.push(Kind::Kept, message(2, 0, 16)), Result::Ended);
  }
  {
    OutboxPair p(limits(1u << 30, 1u << 30));
    ASSERT_EQ(p.push(Kind::Audio, message(1, 0, 256 * kKiB)), Result::Queued);
    p.closeFar();
    EXPECT_EQ(p.waitEnd(), End::Broken);
    EXPECT_EQ(p.push(Kind::Kept, message(2, 0, 16)), Result::Ended);
  }
}

}  // namespace
}  // namespace kelp::bridge
