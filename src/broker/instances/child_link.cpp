#include "broker/instances/child_link.h"

#include "formats/little_endian.h"
#include "formats/pipe_framing.h"
#include "formats/pipe_stream.h"

#include <chrono>
#include <csignal>
#include <utility>

namespace kelp::bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDidNotStart = "The plugin host did not start.";
constexpr const char* kStopped = "The plugin stopped.";
constexpr const char* kNotResponding = "The plugin host is not responding.";
constexpr const char* kTooLong = "The plugin took too long to answer.";
constexpr const char* kDamaged = "The plugin host sent damaged data.";
constexpr const char* kEndedOnItsOwn = "The plugin host ended on its own.";

std::string exitReason(std::int32_t code) {
  if (code > 0) return "The plugin stopped (exit code " + std::to_string(code) + ").";
  if (code < 0) return "The plugin crashed (signal " + std::to_string(-code) + ").";
  return {};
}

}  // namespace

ChildLink::ChildLink() = default;

ChildLink::~ChildLink() { stop(); }

bool ChildLink::start(const std::vector<std::string>& argv, std::string& error,
                      const platform::Confinement* confinement) {
  child_ = platform::spawn(argv, error, confinement);
  if (!child_) return false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    hasChild_ = true;
    pid_ = child_->pid();
  }
  {
    std::lock_guard<std::mutex> lock(outboxMutex_);
    input_ = std::make_unique<HostInput>(*child_);
    outbox_ = std::make_unique<Outbox>(
        *input_,
        Outbox::Policy{
            .audioRoom = Outbox::kUnbounded,
            .refuseAudioBeyond = kMaxQueuedAudioBytes,
            .stallBeyond = Outbox::kUnbounded,
            .stallLimit = std::chrono::milliseconds(kNotRespondingMs),
        },
        // The kill ends the pipe too; the reader reports the death.
        [this] { killAs(KilledBy::Outbox); },
        [this](Outbox::End, const std::vector<std::uint64_t>& lost) { tellUndelivered(lost); });
  }
  quitAsked_.store(false);
  reader_ = std::thread([this] { readLoop(); });

  std::unique_lock<std::mutex> lock(stateMutex_);
  stateChanged_.wait_until(lock, Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs),
                           [this] { return ready_ || dead_; });
  if (ready_) return true;
  error = kDidNotStart;
  return false;
}

std::optional<Json> ChildLink::request(Json request, std::int32_t timeoutMs, std::string& error, const char** code,
                                       bool holdEvents) {
  // Every way this fails but the time-out means the host is gone or going.
  const char* unused = nullptr;
  const char*& failure = code ? *code : unused;
  failure = kCodeStopped;
  Waiter waiter;
  waiter.holdsEvents = holdEvents;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (dead_) {
      error = deathReason_.empty() ? kStopped : deathReason_;
      return std::nullopt;
    }
    id = ++nextRequestId_;
    waiters_.emplace(id, &waiter);
  }
  // The deadline counts from the hand-over, as the caller's wait does.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);

  request["id"] = id;
  bool sent = false;
  {
    // Neither the request nor its text is kept while the host is waited
    // for: what the pipe did not take is in the outbox.
    const std::string text = toJsonText(request);
    request = Json();
    sent = send(PipeKind::Json, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), id, nullptr);
  }
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (sent) waiter.woken.wait_until(lock, deadline, [&] { return waiter.reply || dead_ || waiter.undelivered; });
  const bool lost = !sent || waiter.undelivered;
  if (lost && !waiter.reply && !dead_) {
    // A request the pipe refused or could not write: the outbox closes only
    // as the host goes (killed, or its pipe broke), and its death follows at
    // once. Answer with the death's own reason, as a waiter the death finds
    // gets.
    waiter.woken.wait_until(lock, deadline, [&] { return dead_ || !hasChild_; });
  }
  waiters_.erase(id);
  if (waiter.reply) return std::move(*waiter.reply);
  if (dead_) {
    error = deathReason_.empty() ? kStopped : deathReason_;
  } else if (lost) {
    error = kNotResponding;
  } else {
    error = kTooLong;
    failure = kCodeTimeout;
  }
  return std::nullopt;
}

bool ChildLink::writeAudio(const std::uint8_t* frame, std::size_t length, bool* full) {
  const std::optional<FrameRoute> route = peekFrameRoute(frame, length);
  if (!route) return false;  // nothing to answer it by, should the host die
  // No look at the link's state here: a link with no child, or whose host
  // has died or whose pipe broke, has its outbox closed, and send() refuses.
  return send(PipeKind::Audio, frame, length, 0, &*route, full);
}

bool ChildLink::send(PipeKind kind, const std::uint8_t* payload, std::size_t length, std::uint64_t requestId,
                     const FrameRoute* route, bool* full) {
  std::uint8_t head[kPipeHeaderBytes];
  le::store32(head, static_cast<std::uint32_t>(length + 1));
  head[4] = static_cast<std::uint8_t>(kind);

  std::unique_lock<std::mutex> lock(outboxMutex_);
  if (!route) {
    if (!outbox_) return false;
    const Outbox::Result r = outbox_->push(Outbox::Kind::Kept, head, sizeof head, payload, length, requestId);
    return r != Outbox::Result::Ended;  // a lost request has been told by tellUndelivered
  }
  if (outbox_ && !unansweredClosed_) {
    // Before any byte of it can reach the host, so that the reader always
    // finds the route of the answer it reads.
    unanswered_.push(*route);
    const Outbox::Result r = outbox_->push(Outbox::Kind::Audio, head, sizeof head, payload, length);
    // A block lost to a broken pipe is answered at the host's death, as any
    // block taken.
    if (r != Outbox::Result::Full && r != Outbox::Result::Ended) return true;
    unanswered_.dropNewest();
    if (r == Outbox::Result::Full) {
      if (full) *full = true;
      return false;
    }
  }
  // The outbox is closed. The caller answers a refused block itself, at
  // once; that answer must not overtake the link's answers for older blocks.
  // While some wait for the host's death, this one is taken and waits with
  // them; while the reader is still sending those, the refusal waits until
  // it is done.
  if (!unansweredClosed_ && unanswered_.size() != 0 && unanswered_.size() < kMaxAnsweredAtDeath) {
    unanswered_.push(*route);
    return true;
  }
  answered_.wait(lock, [this] { return !answering_; });
  return false;
}

void ChildLink::tellUndelivered(const std::vector<std::uint64_t>& requestIds) {
  std::lock_guard<std::mutex> state(stateMutex_);
  for (std::uint64_t id : requestIds) {
    auto found = waiters_.find(id);
    if (found == waiters_.end()) continue;
    found->second->undelivered = true;
    found->second->woken.notify_one();
  }
}

void ChildLink::killAs(KilledBy killer) {
  KilledBy none = KilledBy::Nobody;
  killedBy_.compare_exchange_strong(none, killer);
  child_->kill();  // does nothing to a child already reaped
}

void ChildLink::readLoop() {
  std::string framingError;
  const PipeEnd end =
      readPipe([this](std::uint8_t* buffer, std::size_t capacity) { return child_->read(buffer, capacity); },
               [this](PipeMessage& message) {
                 if (message.first == PipeKind::Audio) {
                   {
                     // One frame answers the oldest block: the host answers in order.
                     std::lock_guard<std::mutex> lock(outboxMutex_);
                     unanswered_.popOldest();
                   }
                   if (onAudio) onAudio(message.second);
                 } else {
                   handleJson(message.second);
                 }
                 return true;
               },
               framingError);
  const bool damaged = end == PipeEnd::Damaged;
  std::string reason = damaged ? kDamaged : "";

  if (damaged) child_->kill();
  const std::int32_t code = child_->wait();
  const KilledBy killer = killedBy_.load();
  if (killer == KilledBy::Outbox) {
    reason = kNotResponding;
  } else if (reason.empty() && !(killer == KilledBy::Bridge && code == -SIGKILL)) {
    // A host the bridge killed (a hung one at unload, teardown or shutdown)
    // did not crash; one that died of something else meanwhile did.
    reason = exitReason(code);
    // Status 0 is no crash, but a host leaves cleanly only when asked to; the
    // client lost its plug-in all the same and must hear of it.
    if (code == 0 && killer != KilledBy::Bridge && !quitAsked_.load()) reason = kEndedOnItsOwn;
  }
  // Before dead_ is set: blocks the session turns away for a dead link are
  // then answered after the ones the host died with.
  answerUnanswered();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    dead_ = true;
    deathReason_ = reason;
    for (auto& entry : waiters_) entry.second->woken.notify_one();
  }
  stateChanged_.notify_all();
  if (onExit) onExit(reason);
}

// Reader thread, once the child is reaped: nothing more will come from it.
void ChildLink::answerUnanswered() {
  std::vector<FrameRoute> lost;
  {
    std::lock_guard<std::mutex> lock(outboxMutex_);
    unansweredClosed_ = true;
    answering_ = true;
    unanswered_.takeAll(lost);
  }
  if (onAudio) {
    std::vector<std::uint8_t> bytes;
    for (const FrameRoute& route : lost) {
      bytes = encodeFrame(errorFrame(route.instanceId, route.seq, kBlockHostDied));
      onAudio(bytes);
    }
  }
  {
    std::lock_guard<std::mutex> lock(outboxMutex_);
    answering_ = false;
  }
  answered_.notify_all();
}

void ChildLink::handleJson(const std::vector<std::uint8_t>& payload) {
  Json message;
  std::string error;
  if (!parseJsonText(std::string(payload.begin(), payload.end()), message, error)) return;

  if (message.is_object()) {
    auto event = message.find("event");
    if (event != message.end() && event->is_string() && *event == kEventReady) {
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ready_ = true;
      }
      stateChanged_.notify_all();
      return;
    }
    auto idMember = message.find("id");
    if (idMember != message.end() && idMember->is_number_integer() &&
        (idMember->is_number_unsigned() || idMember->get<std::int64_t>() >= 0)) {
      const std::uint64_t id = idMember->get<std::uint64_t>();
      std::lock_guard<std::mutex> lock(stateMutex_);
      // A reply nobody waits for any more (its request gave up) is dropped.
      auto found = waiters_.find(id);
      if (found != waiters_.end() && !found->second->reply) {
        replied_.store(true);
        if (found->second->holdsEvents) {
          // Counted before the waiter can wake, so that the events read
          // after this reply wait for it to be passed on.
          std::lock_guard<std::mutex> order(eventOrderMutex_);
          ++repliesOwed_;
        }
        found->second->reply = std::move(message);
        found->second->woken.notify_one();
      }
      return;
    }
  }
  std::lock_guard<std::mutex> order(eventOrderMutex_);
  if (repliesOwed_ > 0) {
    heldEvents_.push_back(std::move(message));
    return;
  }
  if (onEvent) onEvent(message);
}

void ChildLink::replySent() {
  std::lock_guard<std::mutex> order(eventOrderMutex_);
  if (repliesOwed_ == 0 || --repliesOwed_ > 0) return;
  std::vector<Json> held = std::move(heldEvents_);
  heldEvents_.clear();
  if (onEvent)
    for (const Json& event : held) onEvent(event);
}

void ChildLink::stop() {
  std::lock_guard<std::mutex> stopping(stopMutex_);
  if (child_) {
    quitAsked_.store(true);
    const std::string quit = toJsonText(Json{{"cmd", "quit"}});
    // A refused write is as good as a failed one here.
    send(PipeKind::Json, reinterpret_cast<const std::uint8_t*>(quit.data()), quit.size(), 0, nullptr);
    {
      std::unique_lock<std::mutex> lock(stateMutex_);
      stateChanged_.wait_until(lock, Clock::now() + std::chrono::milliseconds(kQuitGraceMs), [this] { return dead_; });
    }
    // A dead child has been reaped; the kill is for one that is still there.
    bool dead = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      dead = dead_;
    }
    if (!dead) killAs(KilledBy::Bridge);
  }
  Outbox* outbox = nullptr;
  {
    std::lock_guard<std::mutex> lock(outboxMutex_);
    outbox = outbox_.get();
  }
  // Waits for a caller still offering bytes to the pipe: the child is let
  // go after it.
  if (outbox) outbox->shutDown();
  if (reader_.joinable()) reader_.join();
  if (child_) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      hasChild_ = false;
    }
    child_.reset();
  }
}

void ChildLink::abort() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (hasChild_ && !dead_) killAs(KilledBy::Bridge);
}

void ChildLink::RouteRing::push(const FrameRoute& route) {
  if (count_ == slots_.size()) {
    // Full: unroll into a ring twice the size, oldest first.
    std::vector<FrameRoute> grown(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = route;
  ++count_;
}

void ChildLink::RouteRing::popOldest() {
  if (count_ == 0) return;
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
}

void ChildLink::RouteRing::dropNewest() {
  if (count_ != 0) --count_;
}

void ChildLink::RouteRing::takeAll(std::vector<FrameRoute>& out) {
  out.clear();
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(head_ + i) & (slots_.size() - 1)]);
  head_ = 0;
  count_ = 0;
}

bool ChildLink::alive() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hasChild_ && !dead_;
}

std::int32_t ChildLink::pid() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return pid_;
}

}  // namespace kelp::bridge
