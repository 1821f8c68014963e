#include "broker/session.h"

#include "broker/broker.h"
#include "broker/broker_options.h"
#include "broker/instances/instance.h"
#include "formats/command_members.h"
#include "formats/json_read.h"
#include "formats/audio_frame.h"
#include "formats/failure.h"
#include "formats/protocol.h"
#include "monitor/live_monitor.h"
#include "net/constant_time_equals.h"
#include "net/hand_off_code.h"
#include "net/ws_connection.h"
#include "platform/editor_window.h"
#include "platform/platform_name.h"
#include "plugins/plugin_formats.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kelp::bridge {

namespace {

constexpr auto kHelloTimeout = std::chrono::milliseconds(kHelloTimeoutMs);

// The hello watchdog's flag: set once the hello phase is over.
struct HelloFlag {
  std::mutex mutex;  // guards done
  std::condition_variable changed;
  bool done = false;

  void set() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
};

// The verdict on a client's first message.
enum class Hello { Accepted, WrongVersion, Refused };

// origin: the one the connection's upgrade was admitted with.
Hello judgeHello(bool received, bool isBinary, const std::vector<std::uint8_t>& data, const std::string& token,
                 HandOffCodes& codes, const std::string& origin) {
  if (!received || isBinary) return Hello::Refused;
  Json msg;
  std::string error;
  if (!parseJsonText(std::string(data.begin(), data.end()), msg, error) || !msg.is_object()) return Hello::Refused;
  try {
    if (readString(msg, "type", "") != "hello") return Hello::Refused;
    auto protocol = msg.find("protocol");
    if (protocol != msg.end() && !protocol->is_number()) return Hello::Refused;
    if (protocol == msg.end() || protocol->get<double>() != kBridgeProtocol) return Hello::WrongVersion;
    if (const auto code = msg.find("code"); code != msg.end()) {
      // A launcher's hand-off: the code alone decides, spent here even when
      // a token comes with it, so that a code never counts twice.
      return code->is_string() && codes.redeem(code->get_ref<const std::string&>(), origin, handOffClockMs())
                 ? Hello::Accepted
                 : Hello::Refused;
    }
    return constantTimeEquals(readString(msg, "token", ""), token) ? Hello::Accepted : Hello::Refused;
  } catch (const std::exception&) {
    return Hello::Refused;  // a member of the wrong type
  }
}

// A hello after the one that opened the session: no command, type "hello".
bool isSecondHello(const Json& message) {
  if (!message.is_object() || message.contains("cmd")) return false;
  const auto type = message.find("type");
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "hello";
}

}  // namespace

Json helloAcceptedReply() {
  // Only what this build hosts: the formats of its table (never Audio Units,
  // which exist only on macOS), and editor windows only when it has them and
  // the display they would appear on answers (host children inherit our
  // environment, so theirs is the same).
  Json formats = Json::array();
  for (const PluginFormat* format : pluginFormats()) formats.push_back(std::string(format->facts->name));
  return {{"type", "hello"},
          {"ok", true},
          {"protocol", kBridgeProtocol},
          {"version", kBridgeVersion},
          {"platform", platform::kPlatformName},
          {"formats", std::move(formats)},
          {"maxBlock", kMaxFrameBlock},
          {"editors", platform::editorWindowsAvailable()}};
}

namespace {

// Monitor owners are never reused, so a monitor outliving its session by a
// race is never handed to a newer one.
std::atomic<std::uint64_t> nextMonitorOwner{1};

}  // namespace

Session::Session(std::shared_ptr<Broker> broker, std::shared_ptr<WsConnection> connection)
    : broker_(std::move(broker)), connection_(std::move(connection)), monitorOwner_(nextMonitorOwner.fetch_add(1)) {}

void runSession(const std::shared_ptr<Broker>& broker, std::shared_ptr<WsConnection> connection) {
  std::make_shared<Session>(broker, std::move(connection))->run();
}

void Session::run() {
  if (!broker_->addClient(connection_)) {
    connection_->close(kCloseGoingAway, kCloseGoingAwayReason);
    return;
  }
  struct Leave {
    Broker& broker;
    const WsConnection* connection;
    ~Leave() { broker.removeClient(connection); }
  } leave{*broker_, connection_.get()};
  if (!helloPhase()) {
    // Does nothing when the watchdog already closed with 4001.
    connection_->close(kCloseNotAuthorized, kCloseNotAuthorizedReason);
    return;
  }
  messageLoop();
  teardown();
}

bool Session::helloPhase() {
  auto flag = std::make_shared<HelloFlag>();
  std::thread watchdog;
  try {
    watchdog = std::thread([self = shared_from_this(), flag] {
      std::unique_lock<std::mutex> lock(flag->mutex);
      if (!flag->changed.wait_for(lock, kHelloTimeout, [&] { return flag->done; })) {
        lock.unlock();
        self->connection_->close(kCloseHelloExpected, kCloseHelloExpectedReason);
      }
    });
  } catch (const std::system_error&) {
    // Without a watchdog a silent client would hold this thread for good.
    connection_->close(kCloseBusy, kCloseBusyReason);
    return false;
  }

  bool isBinary = false;
  std::vector<std::uint8_t> data;
  // Room for the token as JSON may spell it, six bytes for each of its own.
  const std::uint64_t helloLimit = kMaxHelloBytes + 6 * broker_->options.token.size();
  const bool received =
      connection_->receiveAtMost(helloLimit, kCloseNotAuthorized, kCloseNotAuthorizedReason, isBinary, data);
  const Hello verdict =
      judgeHello(received, isBinary, data, broker_->options.token, broker_->handOffCodes, connection_->origin());
  flag->set();  // before any reply, so the watchdog cannot close in between
  if (verdict == Hello::Accepted) {
    connection_->markTrusted();  // from now on the listener never drops it for a newer connection
    send(helloAcceptedReply());
  } else if (verdict == Hello::WrongVersion) {
    send({{"type", "hello"},
          {"ok", false},
          {"error", "version"},
          {"code", kCodeUnsupportedProtocol},
          {"protocol", kBridgeProtocol}});
  }
  watchdog.join();
  return verdict == Hello::Accepted;
}

void Session::messageLoop() {
  bool isBinary = false;
  std::vector<std::uint8_t> data;
  while (connection_->receive(isBinary, data)) {
    if (isBinary) {
      route(data);
      continue;
    }
    Json message;
    std::string error;
    JsonRefusal why = JsonRefusal::None;
    if (!parseJsonText(std::string(data.begin(), data.end()), message, error, &why)) {
      const char* sentence =
          why == JsonRefusal::TooDeep ? "The message nests arrays and objects too deeply." : "Malformed message.";
      send({{"type", "error"}, {"error", sentence}, {"code", kCodeBadRequest}});
      continue;
    }
    if (isSecondHello(message)) {
      // Told so at once; the session goes on as it was.
      reply(message, failureReply(kCodeBadRequest, "This connection has already said hello."));
      continue;
    }
    startCommand(std::move(message), data.size());
  }
  // A client that stopped reading is no crash of anything: its instances
  // are stopped by the teardown, as for any client that leaves.
  const auto dropped = static_cast<unsigned long long>(connection_->droppedBinary());
  if (connection_->closedForNotReading()) {
    std::fprintf(stderr, "[bridge] closed a client that stopped reading (%llu audio frames for it dropped)\n", dropped);
  }
}

namespace {

// The plug-in a command is for, when it is one for a plug-in rather than one
// of the bridge's own ("unload" among them, so that a hung plug-in can always
// be removed at once).
std::optional<std::uint32_t> targetOf(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto cmd = message.find("cmd");
  const auto instance = message.find("instance");
  if (cmd == message.end() || !cmd->is_string() || instance == message.end() || !instance->is_number_unsigned())
    return std::nullopt;
  const std::string& name = cmd->get_ref<const std::string&>();
  for (std::string_view own : kBrokerCommands)
    if (name == own) return std::nullopt;
  const std::uint64_t id = instance->get<std::uint64_t>();
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

}  // namespace

void Session::startCommand(Json message, std::size_t bytes) {
  // Whatever else the message held goes now, before it can wait behind a
  // plug-in that hangs.
  message = keptCommand(std::move(message));
  // A load waits on a host's start and load, seconds or a minute: it has a
  // lane of its own so that it never holds up the commands to plug-ins
  // already open. A scan stays with the bridge's other commands: only one runs
  // in the whole broker, and any other is answered at once.
  const std::optional<std::uint32_t> target = targetOf(message);
  const bool load = !target && message.is_object() && message.value("cmd", Json()) == "load";
  // A command to a plug-in is answered within its time-out of its arrival,
  // however long it waits its turn behind others to the same plug-in.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (target) {
    const ForwardedCommand* forwarded = findForwardedCommand(message["cmd"].get_ref<const std::string&>());
    deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(forwarded ? forwarded->timeoutMs : kCommandTimeoutMs);
  }
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    if (commandsClosed_) return;
    Held& held = target || load ? pluginHeld_ : ownHeld_;
    const bool room = held.commands < kMaxHeldCommands && bytes <= kMaxHeldCommandBytes - held.bytes;
    if (room) {
      CommandLane& lane =
          target ? instanceLanes_.try_emplace(*target, kMaxInstanceCommandThreads, pluginHeld_).first->second
                 : (load ? loads_ : commands_);
      ++held.commands;
      held.bytes += bytes;
      lane.waiting.push_back({std::move(message), bytes, deadline});
      if (lane.workers == lane.bound) {
        // A running worker takes it in turn, unless its time-out passes first.
        if (!target) return;
        if (expiring_) {
          // Woken only when it would sleep past this one's time, so that a
          // burst does not make it look over the whole line each time.
          if (!expiryAt_ || *deadline < *expiryAt_) expiryWake_.notify_one();
          return;
        }
        try {
          std::thread([self = shared_from_this()] { self->expireWaiting(); }).detach();
          expiring_ = true;
        } catch (const std::system_error&) {
          // The worker that takes it still answers it, at once once it is late.
        }
        return;
      }
      try {
        std::thread([self = shared_from_this(), &lane, target] { self->drain(lane, target); }).detach();
        ++lane.workers;
        return;
      } catch (const std::system_error&) {
        // The workers already running take it in turn; with none it would wait
        // for good (it is then the only one waiting).
        if (lane.workers != 0) return;
        message = std::move(lane.waiting.back().command);
        lane.waiting.pop_back();
        --held.commands;
        held.bytes -= bytes;
        if (target) instanceLanes_.erase(*target);
      }
    }
  }
  reply(message, failureReply(kCodeBusy, "The bridge is too busy to run this command. Try again in a moment."));
}

void Session::drain(CommandLane& lane, std::optional<std::uint32_t> instance) {
  std::size_t answered = 0;  // bytes of the command this worker last answered
  bool holding = false;
  for (;;) {
    Waiting next;
    {
      std::lock_guard<std::mutex> lock(commandMutex_);
      if (holding) {
        --lane.held.commands;
        lane.held.bytes -= answered;
      }
      if (lane.waiting.empty()) {
        if (--lane.workers == 0 && instance) instanceLanes_.erase(*instance);
        return;
      }
      next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
      // With nothing left in line the expiry thread can go now rather than
      // at a time-out that no longer matters.
      if (instance && expiring_ && lane.waiting.empty()) expiryWake_.notify_one();
    }
    handle(next.command, next.deadline);
    next.command = Json();  // its memory goes before the next command's turn
    answered = next.bytes;
    holding = true;
  }
}

void Session::expireWaiting() {
  std::unique_lock<std::mutex> lock(commandMutex_);
  for (;;) {
    if (commandsClosed_) break;
    std::optional<std::chrono::steady_clock::time_point> first;
    std::vector<Json> late;
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : instanceLanes_) {
      CommandLane& lane = entry.second;
      for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
        if (!it->deadline || *it->deadline > now) {
          if (it->deadline && (!first || *it->deadline < *first)) first = it->deadline;
          ++it;
          continue;
        }
        --lane.held.commands;
        lane.held.bytes -= it->bytes;
        late.push_back(std::move(it->command));
        it = lane.waiting.erase(it);
      }
    }
    if (!late.empty()) {
      lock.unlock();
      for (const Json& command : late)
        reply(command, failureReply(kCodeTimeout, "The plugin took too long to answer."));
      late.clear();
      lock.lock();
      continue;  // more may have come, or fallen due, meanwhile
    }
    if (!first) break;
    expiryAt_ = first;
    expiryWake_.wait_until(lock, *first);
    expiryAt_.reset();
  }
  expiring_ = false;
}

void Session::route(const std::vector<std::uint8_t>& frame) {
  const std::optional<FrameRoute> header = peekFrameRoute(frame.data(), frame.size());
  if (!header) return;  // not even a header: no answer
  const auto [id, seq] = *header;
  // The two lookups take the session's lock and then the broker's, never both.
  if (!owns(id)) return sendFailureFrame(id, seq, kBlockUnknownInstance);
  const std::shared_ptr<Instance> instance = broker_->findInstance(id);
  if (!instance) return sendFailureFrame(id, seq, kBlockUnknownInstance);
  // A block the link accepts is answered through it, by the host or, should
  // the host die first, by the link; one it refuses is answered here.
  const std::shared_ptr<ChildLink> link = instance->link();
  if (!link->alive()) return sendFailureFrame(id, seq, kBlockStopped);
  bool full = false;
  if (!link->writeAudio(frame.data(), frame.size(), &full))
    sendFailureFrame(id, seq, full ? kBlockQueueFull : kBlockStopped);
}

void Session::sendFailureFrame(std::uint32_t instanceId, std::uint32_t seq, std::uint32_t reason) {
  connection_->sendBinary(encodeFrame(errorFrame(instanceId, seq, reason)));
}

void Session::teardown() {
  {
    // Nobody is left to read their replies; commands already running finish.
    std::lock_guard<std::mutex> lock(commandMutex_);
    commandsClosed_ = true;
    expiryWake_.notify_one();
    const auto dropWaiting = [](CommandLane& lane) {
      for (const Waiting& w : lane.waiting) {
        --lane.held.commands;
        lane.held.bytes -= w.bytes;
      }
      lane.waiting.clear();
    };
    dropWaiting(commands_);
    dropWaiting(loads_);
    for (auto& entry : instanceLanes_) dropWaiting(entry.second);  // each goes with its last worker
  }
  std::set<std::uint32_t> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owned.swap(instances_);
    tornDown_ = true;
  }
  for (std::uint32_t id : owned) broker_->dropInstance(id);  // ascending
  // The page that started the monitor is gone, so nobody would hear it out
  // or be allowed to stop it. A start still running checks tornDown() once it
  // ends, so one of the two stops it.
  kelp::monitorStop(monitorOwner_);
}

bool Session::send(const Json& message) { return connection_->sendText(toJsonText(message)); }

bool Session::sendBinary(const std::vector<std::uint8_t>& bytes) { return connection_->sendBinary(bytes); }

void Session::reply(const Json& request, Json result) {
  result["type"] = "reply";
  if (request.is_object()) {
    if (auto id = request.find("id"); id != request.end()) result["id"] = echoesId(*id) ? *id : Json();
  }
  send(result);
}

bool Session::adopt(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tornDown_) return false;
  instances_.insert(id);
  return true;
}

bool Session::tornDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tornDown_;
}

bool Session::owns(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.count(id) != 0;
}

}  // namespace kelp::bridge
