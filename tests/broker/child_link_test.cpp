/*
 * Runs ChildLink against a real child process, a Python script whose mode argument picks how it
 * behaves, and checks replies, events, audio, time limits and the wording of every ending tested.
 * Callbacks from the link land in a Recorder, whose one mutex guards all three lists, and tests
 * wait on its condition variable instead of sleeping for a guessed time. The fixture attaches the
 * recorder before it starts the child, so nothing sent early is missed. Timing checks come in
 * pairs where a limit must be neither cut short nor overrun. Tests of a failing start build their
 * own link, without a recorder.
 */
#include "broker/child_link.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The argument vector for the child: interpreter, script, mode. KELP_SOURCE_DIR must be a string
// literal, since it is joined to the path at compile time.
std::vector<std::string> fakeHost(const std::string& mode) {
  return {"/usr/bin/python3", KELP_SOURCE_DIR "/tests/broker/fake_host.py", mode};
}

// Uses the steady clock, so a change of the wall clock cannot upset a bound. The cast drops the
// fraction: 399.9 ms reads as 399, so a check for at least 400 passes only when 400 ms have really
// gone by.
long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Everything the link hands to its callbacks, with waits that have deadlines.
struct Recorder {
  // Guards the three lists below; the callbacks take it for each push.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> audio;
  std::vector<Json> events;
  // One entry for each onExit call, so the length also shows whether an ending was reported twice.
  // A clean end is an entry holding an empty string, not a missing entry.
  std::vector<std::string> exits;

  // The lambdas keep a bare pointer to this recorder, so it must stay in place and outlive the
  // link. Call this before the link starts, or early callbacks find nothing set.
  void attach(ChildLink& link) {
    link.onAudio = [this](const std::vector<std::uint8_t>& bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      audio.push_back(bytes);
      changed.notify_all();
    };
    link.onEvent = [this](const Json& event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      changed.notify_all();
    };
    link.onExit = [this](const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex);
      exits.push_back(reason);
      changed.notify_all();
    };
  }

  // Returns true as soon as pred holds and false if it still does not at the deadline. pred runs
  // with the mutex held, so it may read the lists directly but must not lock the mutex itself,
  // which would deadlock.
  template <class Pred>
  bool waitFor(Pred pred, milliseconds limit = milliseconds(10000)) {
    // A unique_lock is needed because the wait releases the mutex while it sleeps; otherwise no
    // callback could add the entry being waited for.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

// A payload of the given size whose first bytes carry a sequence number; the
// link does not look inside audio, so any bytes do.
std::vector<std::uint8_t> block(std::uint32_t seq, std::size_t size) {
  // The size must be at least 4, because the sequence number is copied over the first four bytes.
  std::vector<std::uint8_t> bytes(size);
  // The pattern wraps at 256, so it repeats between blocks: seq 1 and seq 257 both give 31 + 7i,
  // cut to a byte. Only the sequence number copied in afterwards tells such blocks apart when
  // order is checked.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
  std::memcpy(bytes.data(), &seq, sizeof seq);
  return bytes;
}

// Fixture for tests that need a running host. Each test gets a fresh link and recorder, so ids
// start again and no exits carry over.
class ChildLinkTest : public ::testing::Test {
 protected:
  // Every mode of the bridge ignores SIGPIPE; a write to a host that has gone
  // must come back as a failure here too.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Attaches first and starts second, so an event sent right after the start is recorded. It
  // returns void because the ASSERT macros need that.
  void startHost(const std::string& mode) {
    recorder.attach(link);
    std::string error;
    ASSERT_TRUE(link.start(fakeHost(mode), error)) << error;
    ASSERT_TRUE(link.alive());
  }

  // Must stay declared before link: members are destroyed in reverse order, so the link goes first
  // and its callbacks never point at a dead recorder.
  Recorder recorder;
  ChildLink link;
};

TEST_F(ChildLinkTest, RepliesAreMatchedByTheLinksOwnIds) {
  startHost("echo");
  EXPECT_GT(link.pid(), 0);

  std::string error;
  // The request brings an id of its own, a string. The link puts its number in that place, and the
  // echo shows what the child really received: 1, the first id of a new link.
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
        // Unique over all threads, as i stays below 1000: thread 7 at its last turn sends 7024. A
        // reply handed to the wrong waiter therefore shows up as a different n.
        const int n = t * 1000 + i;
        auto reply = link.request(Json{{"cmd", "n"}, {"n", n}}, 5000, e);
        // Mismatches are counted rather than asserted here, and the total is checked once all
        // threads have joined. Comparing both ids also catches a reply whose outer id differs from
        // the one the child was sent.
        if (!reply || (*reply)["echo"]["n"] != n || (*reply)["id"] != (*reply)["echo"]["id"]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ChildLinkTest, EventsAreForwardedAndStrayRepliesAndJunkDropped) {
  startHost("echo");
  std::string error;
  // The reply is used as a marker: once it is here, whatever the child wrote before it has been
  // handled, so the event list can be checked without a wait.
  auto reply = link.request(Json{{"cmd", "event"}}, 5000, error);
  ASSERT_TRUE(reply) << error;
  EXPECT_FALSE(reply->contains("stray"));
  // The reader delivers in order, so the event came before the reply.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.events.size(), 1u) << "only the event; not the junk, not the reply for an unknown id";
  EXPECT_EQ(recorder.events[0], (Json{{"event", "paramChanged"}, {"param", 7}, {"value", 0.25}}));
}

TEST_F(ChildLinkTest, AudioComesBackWholeAndInOrder) {
  startHost("echo");
  std::vector<std::vector<std::uint8_t>> sent;
  // Sizes run from 7 bytes to just over 64 KiB, with odd lengths among them, so frames do not line
  // up with any convenient buffer boundary. Each size is used 120 times.
  const std::size_t sizes[] = {40, 1064, 32808, 7, 65536 + 3};
  for (std::uint32_t seq = 0; seq < 600; ++seq) {
    auto bytes = block(seq, sizes[seq % 5]);
    // Keep a handful in flight so the outbox never fills.
    ASSERT_TRUE(recorder.waitFor([&] { return sent.size() - recorder.audio.size() < 8; }));
    // Runs with at most 7 blocks outstanding, so this one makes 8 at most. A refusal here is a
    // failure, unlike in the tests that fill the outbox on purpose.
    ASSERT_TRUE(link.writeAudio(bytes.data(), bytes.size())) << seq;
    sent.push_back(std::move(bytes));
  }
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.audio.size() == sent.size(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // Compares only after the counts agree. Contents are checked block by block, so a split, merged
  // or swapped frame fails at its index.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(recorder.audio[i], sent[i]) << i;
}

TEST_F(ChildLinkTest, StopEndsTheChildCleanlyAndTwiceIsHarmless) {
  startHost("echo");
  const auto started = Clock::now();
  link.stop();
  // Finishing under the grace period shows that stop returned because the child ended and not
  // because the time ran out.
  EXPECT_LT(msSince(started), ChildLink::kQuitGraceMs) << "a host that obeys quit is not waited out";
  EXPECT_FALSE(link.alive());
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Exactly one exit, with the empty reason that marks a clean end.
    EXPECT_EQ(recorder.exits, std::vector<std::string>{""});
  }
  // The second stop must return without reporting another exit. After it, requests and audio are
  // refused, and the request gets a sentence although onExit was given an empty reason.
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
  // The path does not exist, so the launch itself fails. The caller must get the system's text for
  // ENOENT, not the general sentence used when a launched host never becomes ready.
  EXPECT_FALSE(link.start({"/nonexistent/kelp-host"}, error));
  EXPECT_EQ(error, std::string("could not start the plugin host: ") + std::strerror(ENOENT));
  EXPECT_FALSE(link.alive());
  EXPECT_EQ(link.pid(), 0);
}

TEST_F(ChildLinkStart, HostThatDiesBeforeReadyDidNotStart) {
  ChildLink link;
  std::string error;
  const auto started = Clock::now();
  EXPECT_FALSE(link.start(fakeHost("exit-early"), error));
  EXPECT_EQ(error, "The plugin host did not start.");
  // An early end must cut the wait for readiness short.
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
  // The lower bound shows that a slow host gets its full time; the upper one leaves 3 seconds for
  // ending the child and for a loaded machine.
  EXPECT_LT(waited, ChildLink::kReadyTimeoutMs + 3000);
  // Stopping a link whose start failed must be harmless too.
  link.stop();
  EXPECT_FALSE(link.alive());
}

// How a host ends, and the sentence the link makes of it.
struct Death {
  // Also the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  Json command;
  const char* requestError;  // what the request that ended it, and every later one, gets
  const char* exitReason;    // what onExit is told
};

// GoogleTest finds this by argument lookup and prints the name in failures, instead of a dump of
// the struct's bytes.
void PrintTo(const Death& d, std::ostream* os) { *os << d.name; }

class ChildLinkDeath : public ChildLinkTest, public ::testing::WithParamInterface<Death> {};

TEST_P(ChildLinkDeath, TurnsIntoItsSentence) {
  const Death& d = GetParam();
  startHost("echo");
  // Taken while the child runs, for the probe after its end. Signal 0 sends nothing and only asks
  // whether the process exists; it would still succeed for a child that had ended but not been
  // reaped.
  const std::int32_t pid = link.pid();
  std::string error;
  const auto started = Clock::now();
  // The limit is twice the bound checked below, so a request that merely timed out would fail both
  // on its text and on its time.
  EXPECT_FALSE(link.request(d.command, 10000, error));
  EXPECT_EQ(error, d.requestError);
  EXPECT_LT(msSince(started), 5000) << "death must wake the waiting request";
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); }));
  EXPECT_EQ(recorder.exits, std::vector<std::string>{d.exitReason});
  EXPECT_FALSE(link.alive());
  // The child has been reaped: it no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);

  // Cleared so that the next comparison cannot pass on the text left by the first request.
  error.clear();
  EXPECT_FALSE(link.request(Json{{"cmd", "again"}}, 1000, error));
  EXPECT_EQ(error, d.requestError);
  const auto frame = block(1, 40);
  EXPECT_FALSE(link.writeAudio(frame.data(), frame.size()));
}

// CleanExit is the one row where the two sentences differ: the waiting request needs an error to
// show, while onExit gets the empty reason of a clean end. The lambda at the end names each test
// after its row.
INSTANTIATE_TEST_SUITE_P(
    Endings, ChildLinkDeath,
    ::testing::Values(
        Death{"Segfault", Json{{"cmd", "crash"}}, "The plugin crashed (signal 11).",
              "The plugin crashed (signal 11)."},
        Death{"ExitCode3", Json{{"cmd", "exit"}, {"code", 3}}, "The plugin stopped (exit code 3).",
              "The plugin stopped (exit code 3)."},
        Death{"CleanExit", Json{{"cmd", "exit"}, {"code", 0}}, "The plugin stopped.", ""},
        // The fake sleeps after the damage: only the link's kill ends it.
        Death{"DamagedFraming", Json{{"cmd", "damage"}}, "The plugin host sent damaged data.",
              "The plugin host sent damaged data."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildLinkTest, LateReplyTimesOutAndIsDroppedWhenItComes) {
  startHost("echo");
  std::string error;
  const auto started = Clock::now();
  // The answer is due after 1500 ms but the caller allows 400, so the two time checks place the
  // return between the limit and the answer.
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
  // The request that follows must get its own answer; the echoed command shows that the late one
  // was not handed to it.
  auto next = link.request(Json{{"cmd", "next"}}, 5000, error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ((*next)["echo"]["cmd"], "next");
  EXPECT_TRUE(link.alive());
}

TEST_F(ChildLinkTest, HostIgnoringQuitIsKilledAfterTheGrace) {
  startHost("ignore-quit");
  const auto started = Clock::now();
  link.stop();
  const long waited = msSince(started);
  // The host must be given the whole grace period before it is killed, and stop must return soon
  // after that.
  EXPECT_GE(waited, ChildLink::kQuitGraceMs);
  EXPECT_LT(waited, ChildLink::kQuitGraceMs + 1500);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // The link's own kill is reported like any other death by signal, hence the word crashed with
  // signal 9.
  EXPECT_EQ(recorder.exits, std::vector<std::string>{"The plugin crashed (signal 9)."});
}

// A host that stops reading fills its pipe. The caller must never wait for
// it: audio is refused at once, requests time out, and stop is not held up.
TEST_F(ChildLinkTest, HostThatStopsReadingNeverHoldsUpTheCaller) {
  startHost("echo");
  std::string error;
  // Sent only to make the host stop reading; no reply is expected, so the limit is short.
  EXPECT_FALSE(link.request(Json{{"cmd", "deaf"}}, 200, error));
  EXPECT_EQ(error, "The plugin took too long to answer.");

  const auto frame = block(0, 1064);
  long slowest = 0;
  int accepted = 0;
  int refusedInARow = 0;
  // Ends after 50 refusals in a row, since one refusal could be followed by room again. The 3000
  // tries, about 3.2 MB, keep the loop finite if the outbox never fills.
  for (int i = 0; i < 3000 && refusedInARow < 50; ++i) {
    const auto before = Clock::now();
    const bool ok = link.writeAudio(frame.data(), frame.size());
    slowest = std::max(slowest, msSince(before));
    if (ok) {
      ++accepted;
      refusedInARow = 0;
    } else {
      ++refusedInARow;
    }
  }
  EXPECT_EQ(refusedInARow, 50) << "a deaf host's outbox must fill up";
  // At least 101 blocks, or 107,464 bytes, must be taken before the refusals win.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(slowest, 50) << "the caller waited on the pipe";

  // With audio backed up, a command must still give up at its own limit, and being behind must not
  // yet count as the death of the host.
  EXPECT_FALSE(link.request(Json{{"cmd", "behind"}}, 300, error));
  EXPECT_EQ(error, "The plugin took too long to answer.");
  EXPECT_TRUE(link.alive());

  const auto stopping = Clock::now();
  link.stop();
  EXPECT_LT(msSince(stopping), ChildLink::kQuitGraceMs + 1500) << "stop waited behind the stuck write";
  EXPECT_FALSE(link.alive());
}

// A host busy with a long command stops reading for a while; blocks that do
// not fit are refused at once, and everything taken is processed, intact and
// in order, once the command is done. The host is not killed for being busy.
TEST_F(ChildLinkTest, BusyHostCatchesUpAndIsNotKilled) {
  startHost("echo");
  std::optional<Json> holdReply;
  std::string holdError;
  // The request blocks until the hold is over, so it needs a thread of its own while this one
  // writes audio. Its results may be read only after the join.
  std::thread holder([&] { holdReply = link.request(Json{{"cmd", "hold"}, {"ms", 2500}}, 10000, holdError); });

  std::vector<std::vector<std::uint8_t>> accepted;
  long slowest = 0;
  int refused = 0;
  const auto started = Clock::now();
  // Writes for 2000 ms of the 2500 ms hold, so the backlog builds up while the host is not
  // reading.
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
    // Refused blocks leave gaps in the sequence numbers, so the comparison is with the list of
    // accepted blocks and not with a running count.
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
  const auto frame = block(0, 1064);
  // Fills the outbox up to the first refusal; from then on only the link's own timer can end the
  // host.
  while (link.writeAudio(frame.data(), frame.size())) {
  }
  const auto stalled = Clock::now();
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.exits.empty(); },
                               milliseconds(ChildLink::kNotRespondingMs + 10000)));
  // The link may have begun counting before this clock was read, so up to a second less than the
  // full limit is accepted.
  EXPECT_GE(msSince(stalled), ChildLink::kNotRespondingMs - 1000);
  EXPECT_EQ(recorder.exits, std::vector<std::string>{"The plugin host is not responding."});
  EXPECT_FALSE(link.alive());
  EXPECT_FALSE(link.request(Json{{"cmd", "x"}}, 1000, error));
  EXPECT_EQ(error, "The plugin host is not responding.");
}

}  // namespace
}  // namespace kelp::bridge
