// Session::handle: the command set of an authorised client.
#include "broker/broker.h"
#include "broker/editor_slots.h"
#include "broker/instances/instance.h"
#include "formats/command_members.h"
#include "formats/command_table.h"
#include "formats/json_read.h"
#include "broker/session.h"
#include "formats/failure.h"
#include "formats/protocol.h"
#include "monitor/audio_devices.h"
#include "monitor/live_monitor.h"
#include "monitor/monitor_settings.h"
#include "net/ws_connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

namespace {

const char* const kUnreadableRequest = "The request could not be read.";
const char* const kTooLong = "The plugin took too long to answer.";
const char* const kTooManyEditors = "Too many plugin windows are open. Close one first.";

bool succeeded(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return false;
  const auto ok = answer->find("ok");
  return ok != answer->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct Session::Commands {
  // A command of the bridge's own, answered here with exactly one reply.
  struct Own {
    std::string_view name;
    void (*run)(Session& session, Json& message);
  };

  static void list(Session& session, Json& message) {
    Json result = session.broker_->pluginList();
    result["ok"] = true;
    session.reply(message, std::move(result));
  }

  static void scan(Session& session, Json& message) {
    const bool force = readBool(message, "force", false);
    const Broker::OwedReply owed(*session.broker_);
    std::shared_ptr<Session> self = session.shared_from_this();
    // Events ready together leave as one write: a warm scan's whole list
    // costs one lock round and one system call instead of one per module.
    session.reply(message, session.broker_->scan(force, [self](std::vector<Json> events) {
      std::vector<std::string> texts;
      texts.reserve(events.size());
      for (Json& e : events) {
        e["type"] = "event";
        texts.push_back(toJsonText(e));
      }
      self->connection_->sendTexts(texts);
    }));
  }

  static void load(Session& session, Json& message) {
    const Broker::OwedReply owed(*session.broker_);
    Json result;
    const std::shared_ptr<Instance> loaded =
        session.broker_->createInstance(message, session.shared_from_this(), result);
    session.reply(message, std::move(result));
    // Only now does the client know the id the plug-in's events name.
    if (loaded) loaded->announce();
  }

  static void unload(Session& session, Json& message) {
    const std::uint32_t id = readId(message, "instance");
    bool owned = false;
    {
      // Checked and removed in one step, so of two racing unloads one wins.
      std::lock_guard<std::mutex> lock(session.mutex_);
      owned = session.instances_.erase(id) != 0;
    }
    if (!owned) return session.reply(message, failureReply(kCodeUnknownInstance, "Unknown plugin instance."));
    session.broker_->dropInstance(id);
    session.reply(message, {{"ok", true}});
  }

  static void audioDevices(Session& session, Json& message) { session.reply(message, kelp::audioDevices()); }

  static void monitorStart(Session& session, Json& message) {
    kelp::MonitorSettings settings;
    settings.input = readString(message, "input", "");
    settings.output = readString(message, "output", "");
    settings.channel = readInt32(message, "channel", 0);
    settings.gainDb = readNumber(message, "gainDb", 0.0);
    settings.bufferFrames = readInt32(message, "bufferFrames", 64);
    if (!kelp::monitorGainAllowed(settings.gainDb))
      return session.reply(message, kelp::monitorFailedReply(kelp::kMonitorBadGain));
    // The event goes to this session alone, and not once it is gone.
    const std::weak_ptr<Session> self = session.weak_from_this();
    Json started = kelp::monitorStart(session.monitorOwner_, settings, [self](const kelp::MonitorFailure& why) {
      if (const std::shared_ptr<Session> alive = self.lock())
        alive->send({{"type", "event"}, {"event", kEventMonitorStopped}, {"error", why.error}, {"code", why.code}});
    });
    // A start that ends after this session's teardown would leave a
    // monitor nobody may stop: the teardown's stop came too early for it.
    if (started.value("ok", false) && session.tornDown()) kelp::monitorStop(session.monitorOwner_);
    session.reply(message, std::move(started));
  }

  static void monitorSet(Session& session, Json& message) {
    const double gainDb = readNumber(message, "gainDb", 0.0);
    if (!kelp::monitorGainAllowed(gainDb))
      return session.reply(message, kelp::monitorFailedReply(kelp::kMonitorBadGain));
    session.reply(message, kelp::monitorSet(session.monitorOwner_, gainDb));
  }

  static void monitorStop(Session& session, Json& message) {
    session.reply(message, kelp::monitorStop(session.monitorOwner_));
  }

  static void monitorStatus(Session& session, Json& message) {
    session.reply(message, kelp::monitorStatus(session.monitorOwner_));
  }

  static constexpr std::array<Own, 9> kOwn{{
      {"list", &list},
      {"scan", &scan},
      {"load", &load},
      {"unload", &unload},
      {"audioDevices", &audioDevices},
      {"monitorStart", &monitorStart},
      {"monitorSet", &monitorSet},
      {"monitorStop", &monitorStop},
      {"monitorStatus", &monitorStatus},
  }};

  // Any other name is for a plug-in: the instance is checked before the
  // name, so that a client learns of an instance it does not hold (or one
  // that stopped) whatever it sent, and of a name no plug-in knows only then.
  static void forward(Session& session, const std::string& cmd, Json& message, Deadline deadline);
};

void Session::handle(Json& message, Deadline deadline) {
  static_assert(unmatchedCommand(Commands::kOwn, kBrokerCommands).empty(),
                "each of the broker's own commands has one handler, and each handler a command");
  if (!message.is_object()) return reply(message, failureReply(kCodeBadRequest, "A command must be a JSON object."));
  const auto cmdMember = message.find("cmd");
  // Without a name it is no command at all, of the bridge or of a plug-in.
  if (cmdMember == message.end())
    return reply(message, failureReply(kCodeBadRequest, "The command has no name (\"cmd\")."));
  if (!cmdMember->is_string())
    return reply(message, failureReply(kCodeBadRequest, "The command name (\"cmd\") must be a string."));
  const std::string cmd = cmdMember->get<std::string>();

  try {
    for (const Commands::Own& own : Commands::kOwn)
      if (own.name == cmd) return own.run(*this, message);
    Commands::forward(*this, cmd, message, deadline);
  } catch (const WrongMemberType& e) {
    reply(message, failureReply(kCodeBadRequest, e.what()));
  } catch (const Json::exception&) {
    // Every member a command reads goes through the readers above: this is
    // only a safety net, so that the library's own text never reaches a client.
    reply(message, failureReply(kCodeBadRequest, kUnreadableRequest));
  } catch (const std::exception& e) {
    // What the system refused the bridge: memory, a thread or a process.
    reply(message, failureReply(kCodeBusy, e.what()));
  }
}

void Session::Commands::forward(Session& session, const std::string& cmd, Json& message, Deadline deadline) {
  const std::uint32_t id = readId(message, "instance");
  if (!session.owns(id)) return session.reply(message, failureReply(kCodeUnknownInstance, "Unknown plugin instance."));
  Broker& broker = *session.broker_;
  const std::shared_ptr<Instance> instance = broker.findInstance(id);
  // The host this command goes to, for the whole command.
  const std::shared_ptr<ChildLink> link = instance ? instance->link() : nullptr;
  if (!link || !link->alive()) {
    Json stopped = failureReply(kCodeStopped, "This plugin stopped. Reload it to keep going.");
    stopped["crashed"] = true;
    return session.reply(message, std::move(stopped));
  }
  const ForwardedCommand* forwarded = findForwardedCommand(cmd);
  if (!forwarded) return session.reply(message, failureReply(kCodeUnknownCommand, "Unknown command."));
  // What is left of the command's time-out after its wait in line: a command
  // whose time-out passed while it waited never reaches the host.
  int timeoutMs = forwarded->timeoutMs;
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return session.reply(message, failureReply(kCodeTimeout, kTooLong));
    if (left < timeoutMs) timeoutMs = static_cast<int>(left);
  }
  EditorSlots& editors = *broker.editorSlots;
  const bool opensEditor = cmd == "openEditor";
  if (opensEditor && !editors.beginOpen(id)) return session.reply(message, failureReply(kCodeBusy, kTooManyEditors));

  // Built from the members the command uses, each of its type: nothing else
  // a client sent reaches the host.
  Json request = hostRequest(cmd, message);
  std::string error;
  const char* code = kCodeStopped;
  // The host writes a command's reply before the events it caused; holding
  // what follows it until it is passed on keeps the client's order the same.
  std::optional<Json> answer = link->request(std::move(request), timeoutMs, error, &code, /*holdEvents=*/true);
  struct ReplyPassedOn {
    ChildLink* link;
    explicit ReplyPassedOn(ChildLink* l) : link(l) {}
    ~ReplyPassedOn() {
      if (link) link->replySent();
    }
    ReplyPassedOn(const ReplyPassedOn&) = delete;
    ReplyPassedOn& operator=(const ReplyPassedOn&) = delete;
  } passedOn(answer ? link.get() : nullptr);
  if (opensEditor) {
    editors.endOpen(id, succeeded(answer));
    // An unload or the host's end while the window opened has given the
    // place back already, or finds it here: either way it is not kept.
    if (!link->alive() || !broker.findInstance(id)) editors.closed(id);
  }
  if (cmd == "closeEditor" && succeeded(answer)) editors.closed(id);
  if (succeeded(answer)) instance->keepStateOf(cmd, message, *answer);
  if (!answer) return session.reply(message, failureReply(code, error));
  if (answer->is_object()) answer->erase("id");
  session.reply(message, std::move(*answer));
}

}  // namespace kelp::bridge
