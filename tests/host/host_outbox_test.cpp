// The host child's main thread never waits on a broker that stopped reading:
// its replies and events queue up while the pipe is full, in order.

#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "host_child.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough replies ("No plugin is loaded.", about 60 bytes each) to fill a
// pipe (64 KiB) several times over.
constexpr int kRequests = 4000;

// A broker that reads only when the test says so.
class SilentBroker {
 public:
  void send(const Json& j) { host_.sendJson(j); }
  void sendRequests(int from, int to) {
    std::vector<uint8_t> all;
    for (int i = from; i < to; ++i) {
      const auto one = encodePipe(PipeKind::Json, toJsonText(Json{{"cmd", "latency"}, {"id", i}}));
      all.insert(all.end(), one.begin(), one.end());
    }
    host_.sendRaw(all);
  }
  std::optional<Json> next(Clock::time_point until) { return host_.nextJson(until); }

  // Bytes the host has written that we have not read.
  int unread() {
    int n = 0;
    EXPECT_EQ(::ioctl(host_.process().out(), FIONREAD, &n), 0);
    return n;
  }
  // Waits, without reading, until the pipe holds at least `bytes`.
  bool waitUnread(int bytes, Clock::time_point until) {
    while (unread() < bytes) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);  // polling a count: no event to wait on
    }
    return true;
  }

  testing::TestProcess& host() { return host_.process(); }

 private:
  testing::HostChild host_;
};

TEST(HostOutbox, TheMainThreadFinishesItsRequestsAndQuitsWhileNobodyReads) {
  SilentBroker broker;
  const auto until = Clock::now() + 20s;
  const auto ready = broker.next(until);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["event"], "ready");

  broker.sendRequests(0, kRequests);
  ASSERT_TRUE(broker.waitUnread(60000, until)) << "the replies never filled the pipe";
  // Input stays open: only the main thread running "quit" can end the host.
  // A main thread stuck writing a reply to the full pipe never gets there.
  broker.send(Json{{"cmd", "quit"}});
  const std::optional<int> status = broker.host().wait(10s);
  ASSERT_TRUE(status) << "the host's main thread is stuck behind the full pipe";
  EXPECT_EQ(*status, 0);

  // What did get through is whole replies, in request order.
  int expected = 0;
  while (const auto reply = broker.next(Clock::now() + 2s)) {
    ASSERT_EQ((*reply)["id"], expected) << toJsonText(*reply);
    EXPECT_EQ((*reply)["error"], "No plugin is loaded.");
    ++expected;
  }
  EXPECT_GT(expected, 0);
}

TEST(HostOutbox, RepliesQueuedBehindAFullPipeArriveWholeAndInOrder) {
  SilentBroker broker;
  const auto until = Clock::now() + 20s;
  ASSERT_TRUE(broker.next(until));  // ready

  broker.sendRequests(0, kRequests);
  ASSERT_TRUE(broker.waitUnread(60000, until));
  // More while the pipe is full: they queue behind the first ones.
  broker.sendRequests(kRequests, 2 * kRequests);
  for (int i = 0; i < 2 * kRequests; ++i) {
    const auto reply = broker.next(until);
    ASSERT_TRUE(reply) << "reply " << i << " missing";
    ASSERT_EQ((*reply)["id"], i);
  }
  broker.send(Json{{"cmd", "quit"}});
  const std::optional<int> status = broker.host().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace kelp::bridge
