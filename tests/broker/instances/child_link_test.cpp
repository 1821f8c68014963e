#include "broker/instances/child_link.h"

#include "broker/instances/fake_host.h"
#include "formats/audio_frame.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::fakeHost;
using testing::Recorder;

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

constexpr std::uint32_t kInstance = 5;

// A payload of the given size (at least a frame header) that carries an
// instance id and a sequence number where a frame header has them (bytes 8
// and 12, little-endian). The link reads only those; any other bytes do.
std::vector<std::uint8_t> block(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(std::size_t{seq} * 31 + i * 7);
  std::memcpy(bytes.data() + 8, &kInstance, sizeof kInstance);
  std::memcpy(bytes.data() + 12, &seq, sizeof seq);
  return bytes;
}

// What the link sends for a block its host died with.
std::vector<std::uint8_t> failureFor(std::uint32_t seq) {
  return encodeFrame(errorFrame(kInstance, seq, kBlockHostDied));
}

class ChildLinkTest : public ::testing::Test {
 protected:
  // Every mode of the bridge ignores SIGPIPE; a write to a host that has gone
  // must come back as a failure here too.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void startHost(const std::string& mode) {
    recorder.attach(link);
    std::string error;
    ASSERT_TRUE(link.start(fakeHost(mode), error)) << error;
    ASSERT_TRUE(link.alive());
  }

  Recorder recorder;
  ChildLink link;
};

TEST_F(ChildLinkTest, RepliesAreMatchedByTheLinksOwnIds) {
  startHost("echo");
  EXPECT_GT(link.pid(), 0);

  std::string error;
  auto first = link.request(Json{{"cmd", "hello"}, {"id", "client"}}, 5000, error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ((*first)["id"], 1u);
  EXPECT_EQ((*first)["echo"]["id"], 1u) << "the client's id must not reach the child";
  EXPECT_EQ((*first)["echo"]["cmd"], "hello");

  // Many threads at once: every waiter gets its own reply.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string e;
        const int n = t * 1000 + i;
        auto reply = link.request(Json{{"cmd", "n"}, {"n", n}}, 5000, e);
        if (!reply || (*reply)["echo"]["n"] != n || (*reply)["id"] != (*reply)["echo"]["id"]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Thousands of requests outstanding at once, as a burst of commands to one
// plug-in leaves them: each reply wakes only the request it answers, so every
// one gets its own reply well inside its time-out.
TEST_F(ChildLinkTest, AThousandsStrongBurstOfWaitersEachGetsItsOwnReply) {
  startHost("echo");
  constexpr int kWaiters = 2000;
  std::atomic<int> failures{0};
  std::atomic<int> mismatches{0};
  std::string firstError;
  std::mutex errorMutex;  // guards firstError
  std::vector<std::thread> threads;
  threads.reserve(kWaiters);
  for (int n = 0; n < kWaiters; ++n) {
    threads.emplace_back([&, n] {
      std::string e;
      auto reply = link.request(Json{{"cmd", "n"}, {"n", n}}, 5000, e);
      if (!reply) {
        if (failures++ == 0) {
          std::lock_guard<std::mutex> lock(errorMutex);
          firstError = e;
        }
      } else if ((*reply)["echo"]["n"] != n || (*reply)["id"] != (*reply)["echo"]["id"]) {
        ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  EXPECT_EQ(mismatches.load(), 0);
}

// The death of the child still wakes every waiter at once: a host held in
// one long request with many more behind it, then killed.
TEST_F(ChildLinkTest, TheChildsDeathAnswersEveryWaiterAtOnce) {
  startHost("echo");
  constexpr int kWaiters = 50;
  std::atomic<int> answered{0};
  std::atomic<int> asking{0};
  std::vector<std::thread> threads;
  for (int n = 0; n <= kWaiters; ++n) {
    threads.emplace_back([&, n] {
      std::string e;
      ++asking;
      const Json request = n == 0 ? Json{{"cmd", "hold"}, {"ms", 60000}} : Json{{"cmd", "n"}, {"n", n}};
      // One the host answered before it held is as good: none may be left
      // to sit out its time-out.
      if (link.request(request, 60000, e) || e == "The plugin stopped.") ++answered;
    });
  }
  while (asking.load() <= kWaiters) std::this_thread::yield();
  const auto killed = Clock::now();
  link.abort();
  for (auto& t : threads) t.join();
  EXPECT_LT(msSince(killed), 30000) << "waiters sat out their time-outs";
  EXPECT_EQ(answered.load(), kWaiters + 1);
}

TEST_F(ChildLinkTest, EventsAreForwardedAndStrayRepliesAndJunkDropped) {
  startHost("echo");
  std::string error;
  auto reply = link.request(Json{{"cmd", "event"}}, 5000, error);
  ASSERT_TRUE(reply) << error;
  EXPECT_FALSE(reply->contains("stray"));
  // The reader delivers in order, so the event came before the reply.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.events.size(), 1u)
      << "only the event; not the junk, not the deep one, not the reply for an unknown id";
  EXPECT_EQ(recorder.events[0], (Json{{"event", "paramChanged"}, {"param", 7}, {"value", 0.25}}));
}

// The broker drops what a host says before it answers the load (the reply
// holds it), so replied() must turn true with the first reply a request
// takes, and not for one that came too late for its request.
TEST_F(ChildLinkTest, EventsTellWhetherAReplyCameBeforeThem) {
  startHost("echo");
  std::string error;
  EXPECT_FALSE(link.request(Json{{"cmd", "late"}, {"ms", 300}}, 50, error));
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.events.size() == 1; }));
  EXPECT_FALSE(link.replied());
  ASSERT_TRUE(link.request(Json{{"cmd", "event"}}, 5000, error)) << error;
  EXPECT_TRUE(link.replied());
  ASSERT_TRUE(link.request(Json{{"cmd", "event"}}, 5000, error)) << error;
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[0], (Json{{"event", "afterLate"}}));
  // The first paramChanged came before its reply, the second after that one.
  EXPECT_EQ(recorder.repliedBeforeEvent, (std::vector<bool>{false, false, true}));
}

// A request that holds events keeps what the host sent after its reply from
// onEvent until the caller says the reply is passed on, so that an event
// never overtakes the reply it followed; replies to others still come.
TEST_F(ChildLinkTest, EventsAfterAHoldingRequestsReplyWaitUntilItIsPassedOn) {
  startHost("echo");
  std::string error;
  ASSERT_TRUE(link.request(Json{{"cmd", "late"}, {"ms", 0}}, 5000, error, nullptr, /*holdEvents=*/true)) << error;
  // Written after the event, so read after it: the event is in by now.
  ASSERT_TRUE(link.request(Json{{"cmd", "n"}, {"n", 1}}, 5000, error)) << error;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.events.empty()) << recorder.events.front();
  }
  link.replySent();
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0], (Json{{"event", "afterLate"}}));
  }
  // Without the hold an event goes out as it is read.
  ASSERT_TRUE(link.request(Json{{"cmd", "late"}, {"ms", 0}}, 5000, error)) << error;
  EXPECT_TRUE(recorder.waitFor([&] { return recorder.events.size() == 2; }));
}

TEST_F(ChildLinkTest, AudioComesBackWholeAndInOrder) {
  startHost("echo");
  std::vector<std::vector<std::uint8_t>> sent;
  const std::size_t sizes[] = {40, 1064, 32808, 41, 65536 + 3};
  for (std::uint32_t seq = 0; seq < 600; ++seq) {
    auto bytes = block(seq, sizes[seq % 5]);
    // Keep a handful in flight so the outbox never fills.
    ASSERT_TRUE(recorder.waitFor([&] { return sent.size() - recorder.audio.size() < 8; }));
    ASSERT_TRUE(link.writeAudio(bytes.data(), bytes.size())) << seq;
    sent.push_back(std::move(bytes));
  }
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.audio.size() == sent.size(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(recorder.audio[i], sent[i]) << i;
}

// A host that pauses its reading: a block larger than the pipe is partly
// written by the caller and finished by the writer, and what comes after it
// (blocks and a request, queued meanwhile) reaches the host behind it, each
// message whole, in the order the callers handed them over.
TEST_F(ChildLinkTest, OrderHoldsAcrossAPartlyWrittenBlockAndWhatQueuedBehindIt) {
  startHost("echo");
  std::string error;
  // Handed over before anything below; its reply comes too late and is dropped.
  EXPECT_FALSE(link.request(Json{{"cmd", "hold"}, {"ms", 1500}}, 1, error));
  std::vector<std::vector<std::uint8_t>> sent;
  std::uint32_t seq = 0;
  auto write = [&](std::size_t size) {
    sent.push_back(block(seq++, size));
    return link.writeAudio(sent.back().data(), sent.back().size());
  };
  // Larger than any pipe plus what the host may have read with the hold:
  // it cannot go out in one write.
  ASSERT_TRUE(write(std::size_t{200} * 1024));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write(1064));
  const std::size_t blocksBeforeRequest = sent.size();
  // It is written behind those blocks and times out: its event still comes
  // when the host gets to it, after their answers.
  EXPECT_FALSE(link.request(Json{{"cmd", "event"}}, 50, error));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write(1064 + static_cast<std::size_t>(i)));
  ASSERT_TRUE(write(std::size_t{70} * 1024));

  ASSERT_TRUE(recorder.waitFor([&] { return recorder.audio.size() == sent.size() && !recorder.events.empty(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(recorder.audio[i], sent[i]) << i;
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].value("event", ""), "paramChanged");
  EXPECT_EQ(recorder.audioBeforeEvent[0], blocksBeforeRequest);
  EXPECT_TRUE(link.alive());
}

TEST_F(ChildLinkTest, StopEndsTheChildCleanlyAndTwiceIsHarmless) {
  startHost("echo");
  const auto started = Clock::now();
  link.stop();
  EXPECT_LT(msSince(started), ChildLink::kQuitGraceMs) << "a host that obeys quit is not waited out";
  EXPECT_FALSE(link.alive());
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.exits, std::vector<std::string>{""});
  }
  link.stop();
  std::string error;
  EXPECT_FALSE(link.request(Json{{"cmd", "x"}}, 1000, error));
  EXPECT_EQ(error, "The plugin stopped.");
  const auto frame = block(1, 40);
  EXPECT_FALSE(link.writeAudio(frame.data(), frame.size()));
  EXPECT_EQ(recorder.exits.size(), 1u);
}

// Every mode of the bridge ignores SIGPIPE: "quit" written to a host that is
// already gone must come back as a failed write.
class ChildLinkStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ChildLinkStart, SpawnFailureGivesTheSpawnText) {
  ChildLink link;
  std::string error;
  EXPECT_FALSE(link.start({"/nonexistent/kelp-host"}, error));
  EXPECT_EQ(error, "could not start the plugin host: " + std::generic_category().message(ENOENT));
  EXPECT_FALSE(link.alive());
  EXPECT_EQ(link.pid(), 0);
}

TEST_F(ChildLinkStart, HostThatDiesBeforeReadyDidNotStart) {
  ChildLink link;
  std::string error;
  const auto started = Clock::now();
  EXPECT_FALSE(link.start(fakeHost("exit-early"), error));
  EXPECT_EQ(error, "The plugin host did not start.");
  EXPECT_LT(msSince(started), 5000);
  EXPECT_FALSE(link.alive());
}

TEST_F(ChildLinkStart, HostThatNeverSaysReadyIsGivenFifteenSeconds) {
  ChildLink link;
  std::string error;
  const auto started = Clock::now();
  EXPECT_FALSE(link.start(fakeHost("never-ready"), error));
  const long waited = msSince(started);
  EXPECT_EQ(error, "The plugin host did not start.");
  EXPECT_GE(waited, ChildLink::kReadyTimeoutMs);
  EXPECT_LT(waited, ChildLink::kReadyTimeoutMs + 3000);
  link.stop();
  EXPECT_FALSE(link.alive());
}

// How a host ends, and the sentence the link makes of it.
struct Death {
  const char* name;
  Json command;
  const char* requestError;  // what the request that ended it, and every later one, gets
  const char* exitReason;    // what onExit is told
};

void PrintTo(const Death& d, std::ostream* os) { *os << d.name; }

class ChildLinkDeath : public ChildLinkTest, public ::testing::WithParamInterface<Death> {};

TEST_P(ChildLinkDeath, TurnsIntoItsSentence) {
  const Death& d = GetParam();
  startHost("echo");
  const std::int32_t pid = link.pid();
  std::string error;
  const auto started = Clock::now();
  EXPECT_FALSE(link.request(d.command, 10000, error));
  EXPECT_EQ(error, d.requestError);
  EXPECT_LT(msSince(started), 5000) << "death must wake the waiting request";
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
  EXPECT_EQ(recorder.exits, std::vector<std::string>{d.exitReason});
  EXPECT_FALSE(link.alive());
  // The child has been reaped: it no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);

  error.clear();
  EXPECT_FALSE(link.request(Json{{"cmd", "again"}}, 1000, error));
  EXPECT_EQ(error, d.requestError);
  const auto frame = block(1, 40);
  EXPECT_FALSE(link.writeAudio(frame.data(), frame.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ChildLinkDeath,
    ::testing::Values(Death{"Segfault", Json{{"cmd", "crash"}}, "The plugin crashed (signal 11).",
                            "The plugin crashed (signal 11)."},
                      Death{"ExitCode3", Json{{"cmd", "exit"}, {"code", 3}}, "The plugin stopped (exit code 3).",
                            "The plugin stopped (exit code 3)."},
                      // Status 0 unasked is no crash, but the plug-in is gone all the same.
                      Death{"CleanExitUnasked", Json{{"cmd", "exit"}, {"code", 0}}, "The plugin host ended on its own.",
                            "The plugin host ended on its own."},
                      // The fake sleeps after the damage: only the link's kill ends it.
                      Death{"DamagedFraming", Json{{"cmd", "damage"}}, "The plugin host sent damaged data.",
                            "The plugin host sent damaged data."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildLinkTest, LateReplyTimesOutAndIsDroppedWhenItComes) {
  startHost("echo");
  std::string error;
  const auto started = Clock::now();
  EXPECT_FALSE(link.request(Json{{"cmd", "late"}, {"ms", 1500}}, 400, error));
  EXPECT_EQ(error, "The plugin took too long to answer.");
  EXPECT_GE(msSince(started), 400);
  EXPECT_LT(msSince(started), 1500);

  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.events.empty(); }));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.events.size(), 1u) << "the late reply must not surface as an event";
    EXPECT_EQ(recorder.events[0], (Json{{"event", "afterLate"}}));
  }
  auto next = link.request(Json{{"cmd", "next"}}, 5000, error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ((*next)["echo"]["cmd"], "next");
  EXPECT_TRUE(link.alive());
}

// The kill after the grace is the bridge's own doing, not a crash: the link
// reports it as it does a clean exit.
TEST_F(ChildLinkTest, HostIgnoringQuitIsKilledAfterTheGraceAndIsNoCrash) {
  startHost("ignore-quit");
  const auto started = Clock::now();
  link.stop();
  const long waited = msSince(started);
  EXPECT_GE(waited, ChildLink::kQuitGraceMs);
  EXPECT_LT(waited, ChildLink::kQuitGraceMs + 1500);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.exits, std::vector<std::string>{""});
}

// A host that stops reading fills its pipe. The caller must never wait for
// it: audio is refused at once, requests time out, and stop is not held up.
TEST_F(ChildLinkTest, HostThatStopsReadingNeverHoldsUpTheCaller) {
  startHost("echo");
  std::string error;
  EXPECT_FALSE(link.request(Json{{"cmd", "deaf"}}, 200, error));
  EXPECT_EQ(error, "The plugin took too long to answer.");

  long slowest = 0;
  std::vector<std::uint32_t> accepted;
  int refusedInARow = 0;
  for (std::uint32_t seq = 0; seq < 3000 && refusedInARow < 50; ++seq) {
    const auto frame = block(seq, 1064);
    const auto before = Clock::now();
    const bool ok = link.writeAudio(frame.data(), frame.size());
    slowest = std::max(slowest, msSince(before));
    if (ok) {
      accepted.push_back(seq);
      refusedInARow = 0;
    } else {
      ++refusedInARow;
    }
  }
  EXPECT_EQ(refusedInARow, 50) << "a deaf host's outbox must fill up";
  EXPECT_GT(accepted.size(), 100u);
  EXPECT_LT(slowest, 50) << "the caller waited on the pipe";

  EXPECT_FALSE(link.request(Json{{"cmd", "behind"}}, 300, error));
  EXPECT_EQ(error, "The plugin took too long to answer.");
  EXPECT_TRUE(link.alive());

  const auto stopping = Clock::now();
  link.stop();
  EXPECT_LT(msSince(stopping), ChildLink::kQuitGraceMs + 1500) << "stop waited behind the stuck write";
  EXPECT_FALSE(link.alive());
  // Every accepted block gets its failure frame, in order; the refused ones
  // (the caller's to answer) get none. The kill was ours: no crash.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.audio.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(recorder.audio[i], failureFor(accepted[i])) << i;
  EXPECT_EQ(recorder.exits, std::vector<std::string>{""});
}

// A host busy with a long command stops reading for a while; blocks that do
// not fit are refused at once, and everything taken is processed, intact and
// in order, once the command is done. The host is not killed for being busy.
TEST_F(ChildLinkTest, BusyHostCatchesUpAndIsNotKilled) {
  startHost("echo");
  std::optional<Json> holdReply;
  std::string holdError;
  std::thread holder([&] { holdReply = link.request(Json{{"cmd", "hold"}, {"ms", 2500}}, 10000, holdError); });

  std::vector<std::vector<std::uint8_t>> accepted;
  long slowest = 0;
  int refused = 0;
  const auto started = Clock::now();
  for (std::uint32_t seq = 0; msSince(started) < 2000; ++seq) {
    auto bytes = block(seq, 1064);
    const auto before = Clock::now();
    if (link.writeAudio(bytes.data(), bytes.size())) {
      accepted.push_back(std::move(bytes));
    } else {
      ++refused;
    }
    slowest = std::max(slowest, msSince(before));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady client, not a flood
  }
  holder.join();
  ASSERT_TRUE(holdReply) << holdError;
  EXPECT_GT(refused, 0) << "the backlog should have hit its bound";
  EXPECT_LT(slowest, 50);

  ASSERT_TRUE(recorder.waitFor([&] { return recorder.audio.size() == accepted.size(); }, milliseconds(20000)));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (std::size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(recorder.audio[i], accepted[i]) << i;
  }
  EXPECT_TRUE(link.alive());
  std::string error;
  EXPECT_TRUE(link.request(Json{{"cmd", "after"}}, 5000, error)) << error;
}

TEST_F(ChildLinkTest, HostThatTakesNothingForTooLongIsKilledAsNotResponding) {
  startHost("echo");
  std::string error;
  EXPECT_FALSE(link.request(Json{{"cmd", "deaf"}}, 200, error));
  std::uint32_t accepted = 0;
  for (auto frame = block(0, 1064); link.writeAudio(frame.data(), frame.size()); frame = block(++accepted, 1064)) {}
  const auto stalled = Clock::now();
  ASSERT_TRUE(
      recorder.waitFor([&] { return !recorder.exits.empty(); }, milliseconds(ChildLink::kNotRespondingMs + 10000)));
  EXPECT_GE(msSince(stalled), ChildLink::kNotRespondingMs - 1000);
  EXPECT_EQ(recorder.exits, std::vector<std::string>{"The plugin host is not responding."});
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.audio.size(), accepted);
    for (std::uint32_t seq = 0; seq < accepted; ++seq) ASSERT_EQ(recorder.audio[seq], failureFor(seq)) << seq;
  }
  EXPECT_FALSE(link.alive());
  EXPECT_FALSE(link.request(Json{{"cmd", "x"}}, 1000, error));
  EXPECT_EQ(error, "The plugin host is not responding.");
}

TEST_F(ChildLinkTest, AudioShorterThanAFrameHeaderIsRefused) {
  startHost("echo");
  const auto whole = block(1, 40);
  EXPECT_FALSE(link.writeAudio(whole.data(), 39)) << "nothing to answer it by, should the host die";
  EXPECT_TRUE(link.writeAudio(whole.data(), whole.size()));
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.audio.empty(); }));
  link.stop();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.audio, std::vector<std::vector<std::uint8_t>>{whole});
}

// A host that dies with blocks it has read but not answered: each gets its
// failure frame from the link, in order, once, before the crash is reported.
TEST_F(ChildLinkTest, BlocksAHostDiesWithAreAnsweredInOrderBeforeTheCrash) {
  startHost("echo");
  std::string error;
  ASSERT_TRUE(link.request(Json{{"cmd", "swallow"}, {"answer", 2}, {"blocks", 3}}, 5000, error)) << error;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint32_t seq = 10; seq < 15; ++seq) {
    sent.push_back(block(seq, 1064));
    ASSERT_TRUE(link.writeAudio(sent.back().data(), sent.back().size())) << seq;
  }
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
  // The reader is done once it has reported the exit: nothing more can come.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.exits, std::vector<std::string>{"The plugin crashed (signal 11)."});
  const std::vector<std::vector<std::uint8_t>> expected = {sent[0], sent[1], failureFor(12), failureFor(13),
                                                           failureFor(14)};
  EXPECT_EQ(recorder.audio, expected);
  EXPECT_EQ(recorder.audioAtExit, expected.size()) << "the blocks are answered before the crash is reported";
}

// The client's thread keeps writing while the host dies: each block the link
// accepted is answered exactly once (by the host or by the link), in order,
// and a refused block, which the caller answers itself, never by the link.
TEST_F(ChildLinkTest, EveryAcceptedBlockIsAnsweredOnceWhileTheHostDies) {
  startHost("echo");
  std::string error;
  constexpr int kAnswered = 300;
  ASSERT_TRUE(link.request(Json{{"cmd", "swallow"}, {"answer", kAnswered}, {"blocks", 0}}, 5000, error)) << error;
  std::vector<std::vector<std::uint8_t>> accepted;
  for (std::uint32_t seq = 0; link.alive() && seq < 200000; ++seq) {
    auto bytes = block(seq, 1064);
    if (link.writeAudio(bytes.data(), bytes.size())) accepted.push_back(std::move(bytes));
  }
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
  ASSERT_GT(accepted.size(), static_cast<std::size_t>(kAnswered)) << "the host died with nothing queued";
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.audio.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i < kAnswered) {
      ASSERT_EQ(recorder.audio[i], accepted[i]) << i;
    } else {
      std::uint32_t seq = 0;
      std::memcpy(&seq, accepted[i].data() + 12, sizeof seq);
      ASSERT_EQ(recorder.audio[i], failureFor(seq)) << i;
    }
  }
  EXPECT_EQ(recorder.exits, std::vector<std::string>{"The plugin crashed (signal 11)."});
}

// A host that closes its input and dies a while later: blocks sent in
// between, which find the pipe closed while older ones wait for the death,
// are answered with theirs, in order, never ahead of them.
TEST_F(ChildLinkTest, BlocksSentToAHostThatHungUpAreAnsweredInOrder) {
  startHost("echo");
  std::string error;
  ASSERT_TRUE(link.request(Json{{"cmd", "hangup"}, {"ms", 500}}, 5000, error)) << error;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::uint32_t seq = 0; seq < 50; ++seq) {
    const auto bytes = block(seq, 1064);
    expected.push_back(failureFor(seq));
    // As the session does: a refused block is answered by the caller at once.
    if (!link.writeAudio(bytes.data(), bytes.size())) {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.audio.push_back(failureFor(seq));
    }
  }
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.audio, expected);
}

// However the bridge ends a host itself, the blocks it held are answered and
// no crash is reported.
struct BridgeEnding {
  const char* name;
  const char* mode;
  bool abort;  // abort() then stop(), else stop() alone
};

void PrintTo(const BridgeEnding& e, std::ostream* os) { *os << e.name; }

class ChildLinkBridgeEnding : public ChildLinkTest, public ::testing::WithParamInterface<BridgeEnding> {};

TEST_P(ChildLinkBridgeEnding, AnswersItsBlocksAndIsNoCrash) {
  const BridgeEnding& e = GetParam();
  startHost(e.mode);
  std::string error;
  ASSERT_TRUE(link.request(Json{{"cmd", "swallow"}, {"answer", 0}, {"blocks", -1}}, 5000, error)) << error;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto bytes = block(seq, 1064);
    ASSERT_TRUE(link.writeAudio(bytes.data(), bytes.size())) << seq;
  }
  if (e.abort) {
    link.abort();
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
    EXPECT_FALSE(link.request(Json{{"cmd", "x"}}, 1000, error));
    EXPECT_EQ(error, "The plugin stopped.");
  }
  link.stop();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.audio, (std::vector<std::vector<std::uint8_t>>{failureFor(1), failureFor(2), failureFor(3)}));
  EXPECT_EQ(recorder.exits, std::vector<std::string>{""});
}

INSTANTIATE_TEST_SUITE_P(Endings, ChildLinkBridgeEnding,
                         ::testing::Values(BridgeEnding{"QuitObeyed", "echo", false},
                                           BridgeEnding{"KilledAfterTheGrace", "ignore-quit", false},
                                           BridgeEnding{"Aborted", "echo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelp::bridge
