// The outbox's own policies, over a wire whose room the test hands out: the
// WebSocket's are tested through WsOutbox, these are the others' (audio
// refused past a bound, lost messages named, a wait for everything to be out).

#include "net/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = Outbox::Kind;
using Result = Outbox::Result;
using End = Outbox::End;

// Takes as many bytes as the test has made room for, and records them.
class ScriptedWire final : public OutboxWire {
 public:
  long writeNow(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                std::size_t bodySize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return -1;
    std::size_t taken = 0;
    for (auto [p, n] : {std::pair{head, headSize}, std::pair{body, bodySize}}) {
      const std::size_t now = std::min(n, room_);
      written_.append(reinterpret_cast<const char*>(p), now);
      room_ -= now;
      taken += now;
      if (now < n) break;
    }
    return static_cast<long>(taken);
  }
  void awaitRoom(std::chrono::milliseconds most) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, most, [this] { return room_ != 0 || gone_; });
  }

  void open(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      room_ += bytes;
    }
    changed_.notify_all();
  }
  void vanish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }
  std::string written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::size_t room_ = 0;
  bool gone_ = false;
  std::string written_;
};

// An outbox over a scripted wire, recording how it ended.
struct Fixture {
  explicit Fixture(Outbox::Policy policy)
      : outbox(wire, policy, nullptr, [this](End why, const std::vector<std::uint64_t>& lost) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            end = why;
            lostTags = lost;
          }
          changed.notify_all();
        }) {}

  Result push(Kind kind, const std::string& text, std::uint64_t tag = 0) {
    return outbox.push(kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, 0, tag);
  }
  // The reason onEnd gave, once it came (Open when not within 10 s).
  End awaitEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 10s, [this] { return end != End::Open; });
    return end;
  }

  ScriptedWire wire;
  std::mutex mutex;  // guards end and lostTags
  std::condition_variable changed;
  End end = End::Open;
  std::vector<std::uint64_t> lostTags;
  Outbox outbox;  // last: shut down before the rest goes
};

TEST(Outbox, AudioPastItsBoundIsRefusedWhileOtherMessagesAreTaken) {
  Fixture f(Outbox::Policy{.refuseAudioBeyond = 8});
  f.wire.open(2);
  // Nothing of its kind waits: taken whatever its size, and partly written.
  EXPECT_EQ(f.push(Kind::Audio, "AAAAAAAAAAAA"), Result::Queued);
  EXPECT_EQ(f.push(Kind::Audio, "b"), Result::Full);
  EXPECT_EQ(f.push(Kind::Kept, "{a reply longer than the audio bound}"), Result::Queued);
  f.wire.open(1 << 20);
  ASSERT_TRUE(f.outbox.awaitEmpty(Clock::now() + 10s));
  EXPECT_EQ(f.wire.written(), "AAAAAAAAAAAA{a reply longer than the audio bound}");
  // Once what waited is out, audio is taken again.
  EXPECT_EQ(f.push(Kind::Audio, "c"), Result::Sent);
  EXPECT_EQ(f.outbox.end(), End::Open);
}

TEST(Outbox, WaitingForEverythingToBeOutEndsAtItsDeadlineWithoutAStallLimit) {
  Fixture f(Outbox::Policy{});  // no stall limit: a peer may take its time
  EXPECT_EQ(f.push(Kind::Kept, "first"), Result::Queued);
  EXPECT_FALSE(f.outbox.awaitEmpty(Clock::now() + 200ms));
  EXPECT_EQ(f.outbox.end(), End::Open);
  f.wire.open(1 << 20);
  EXPECT_TRUE(f.outbox.awaitEmpty(Clock::now() + 10s));
  EXPECT_EQ(f.wire.written(), "first");
}

// Every message that never went out whole is named to onEnd by its tag,
// whether it was being written or still waited; untagged ones are not.
TEST(Outbox, TheMessagesLostAtTheEndAreNamedByTheirTags) {
  struct Case {
    const char* name;
    Outbox::Policy policy;
    bool vanish;  // the peer goes; otherwise it takes nothing until the stall limit
    End end;
  };
  const Case cases[] = {
      {"peer gone", Outbox::Policy{}, true, End::Broken},
      {"stalled", Outbox::Policy{.stallLimit = 500ms}, false, End::Stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.policy);
    f.wire.open(3);
    EXPECT_EQ(f.push(Kind::Kept, "on the wire", 7), Result::Queued);
    EXPECT_EQ(f.push(Kind::Kept, "untagged"), Result::Queued);
    EXPECT_EQ(f.push(Kind::Audio, "waiting", 9), Result::Queued);
    if (c.vanish) f.wire.vanish();
    ASSERT_EQ(f.awaitEnd(), c.end);
    std::vector<std::uint64_t> lost = f.lostTags;
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, (std::vector<std::uint64_t>{7, 9}));
    EXPECT_EQ(f.push(Kind::Kept, "after", 11), Result::Ended);
  }
}

TEST(Outbox, AMessageWhoseOwnWriteFindsThePeerGoneIsLostAndNamed) {
  Fixture f(Outbox::Policy{});
  f.wire.vanish();
  EXPECT_EQ(f.push(Kind::Kept, "request", 5), Result::Lost);
  ASSERT_EQ(f.awaitEnd(), End::Broken);
  EXPECT_EQ(f.lostTags, std::vector<std::uint64_t>{5});
}

}  // namespace
}  // namespace kelp::bridge
