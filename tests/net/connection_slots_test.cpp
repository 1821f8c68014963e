#include "net/connection_slots.h"

#include "net/ws_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(1);  // a grace or wait no test outlives
constexpr auto kAnswerWait = 10s;               // an admit that can decide answers well within this

// One accepted connection: the listener's end, whose descriptor the slots
// are given, and the client's, which sees a drop as an end of stream.
struct Socket {
  Socket() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Socket() {
    if (ours >= 0) ::close(ours);
    ::close(peer);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A session now owns the listener's end.
  std::shared_ptr<WsConnection> upgrade() {
    auto connection = std::make_shared<WsConnection>(ours, 1024);
    ours = -1;
    return connection;
  }
  // Whether the listener's end was shut down (a shutdown shows at once).
  bool dropped() const {
    pollfd p{peer, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 0) == 1 && ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }

  int ours = -1;
  int peer = -1;
};

std::shared_ptr<ConnectionSlots> slotsOf(int slots, int incompleteHeads, std::chrono::milliseconds grace,
                                         std::chrono::milliseconds wait) {
  return std::make_shared<ConnectionSlots>(ConnectionSlots::Limits{slots, incompleteHeads, grace, wait});
}

// An admission on a thread of its own: it may wait for a slot to be given
// back on this one.
std::future<bool> admitLater(ConnectionSlots& slots, int fd) {
  return std::async(std::launch::async, [&slots, fd] {
    std::uint64_t id = 0;
    return slots.admit(fd, id);
  });
}

ConnectionSlot admitted(const std::shared_ptr<ConnectionSlots>& slots, int fd) {
  std::uint64_t id = 0;
  EXPECT_TRUE(slots->admit(fd, id));
  return {slots, id};
}

TEST(ConnectionSlots, RefusesAtOnceWhenEverySlotHoldsATrustedSession) {
  const auto slots = slotsOf(2, 4, 0ms, kNever);
  Socket a, b, c;
  std::vector<std::shared_ptr<WsConnection>> sessions;
  std::vector<ConnectionSlot> held;
  for (Socket* s : {&a, &b}) {
    held.push_back(admitted(slots, s->ours));
    ASSERT_TRUE(held.back().leaveHeads());
    const int fd = s->ours;
    sessions.push_back(s->upgrade());
    held.back().enterUntrusted(fd, *sessions.back());
    sessions.back()->markTrusted();
  }
  auto third = admitLater(*slots, c.ours);
  ASSERT_EQ(third.wait_for(kAnswerWait), std::future_status::ready) << "waited for a slot no one would give up";
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(a.dropped());
  EXPECT_FALSE(b.dropped());

  // A session that ends gives its slot back.
  held.pop_back();
  std::uint64_t id = 0;
  EXPECT_TRUE(slots->admit(c.ours, id));
}

TEST(ConnectionSlots, ANewcomerTakesTheSlotOfTheOldestIncompleteHeadOnceItsThreadHasEnded) {
  const auto slots = slotsOf(2, 4, 0ms, kNever);
  Socket a, b, c;
  auto first = std::make_unique<ConnectionSlot>(admitted(slots, a.ours));
  ConnectionSlot second = admitted(slots, b.ours);
  first->markIncomplete();
  second.markIncomplete();
  auto third = admitLater(*slots, c.ours);
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  while (!a.dropped() && std::chrono::steady_clock::now() < until) {
    pollfd p{a.peer, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  ASSERT_TRUE(a.dropped()) << "the oldest incomplete head kept its slot";
  EXPECT_FALSE(b.dropped());
  // Its slot is free only once its thread has left: until then the
  // descriptor is still its own.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(first->leaveHeads()) << "a dropped head is told so";
  first.reset();
  ASSERT_EQ(third.wait_for(kAnswerWait), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

TEST(ConnectionSlots, DropsTheOldestIncompleteHeadsBeyondTheirLimitWhileSlotsAreFree) {
  const auto slots = slotsOf(8, 1, 0ms, kNever);
  Socket a, b, c;
  ConnectionSlot first = admitted(slots, a.ours);
  ConnectionSlot second = admitted(slots, b.ours);
  first.markIncomplete();
  EXPECT_FALSE(a.dropped()) << "one incomplete head is within the limit";
  second.markIncomplete();
  EXPECT_TRUE(a.dropped()) << "the older of two incomplete heads goes";
  EXPECT_FALSE(b.dropped());
  // A newcomer may become incomplete too: room is made for it beforehand.
  ConnectionSlot third = admitted(slots, c.ours);
  EXPECT_TRUE(b.dropped());
  EXPECT_FALSE(c.dropped());
  EXPECT_FALSE(first.leaveHeads());
  EXPECT_FALSE(second.leaveHeads());
  EXPECT_TRUE(third.leaveHeads());
}

// The one session of a single slot, and whether a newcomer takes its slot.
TEST(ConnectionSlots, OnlyASessionSilentPastItsGraceAndNotTrustedLosesItsSlot) {
  struct Case {
    const char* what;
    std::chrono::milliseconds grace;
    bool trusted;
    bool bytesWaiting;  // its first bytes are in the socket, not yet read
    bool dropped;
  };
  const Case cases[] = {
      {"silent past its grace", 0ms, false, false, true},
      {"within its grace", kNever, false, false, false},
      {"trusted", 0ms, true, false, false},
      {"its first frame has begun", 0ms, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A kept slot is refused at once: a trusted session, or a wait that has
    // already run out.
    const auto slots = slotsOf(1, 4, c.grace, c.dropped ? kNever : 0ms);
    Socket old, newcomer;
    auto slot = std::make_unique<ConnectionSlot>(admitted(slots, old.ours));
    ASSERT_TRUE(slot->leaveHeads());
    const int fd = old.ours;
    const auto session = old.upgrade();
    slot->enterUntrusted(fd, *session);
    if (c.trusted) session->markTrusted();
    if (c.bytesWaiting) {
      ASSERT_EQ(::send(old.peer, "\x81", 1, MSG_NOSIGNAL), 1);
    }
    auto admission = admitLater(*slots, newcomer.ours);
    if (c.dropped) {
      const auto until = std::chrono::steady_clock::now() + kAnswerWait;
      while (!old.dropped() && std::chrono::steady_clock::now() < until) {
        pollfd p{old.peer, POLLIN, 0};
        ::poll(&p, 1, 100);
      }
      EXPECT_TRUE(old.dropped());
      slot->leaveUntrusted();
      slot.reset();
    }
    ASSERT_EQ(admission.wait_for(kAnswerWait), std::future_status::ready);
    EXPECT_EQ(admission.get(), c.dropped);
    if (!c.dropped) {
      EXPECT_FALSE(old.dropped());
    }
  }
}

}  // namespace
}  // namespace kelp::bridge
