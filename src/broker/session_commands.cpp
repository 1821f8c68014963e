// Session::handle: the command set of an authorised client.
#include "broker/broker.h"
#include "broker/editor_slots.h"
#include "broker/instances/instance.h"
#include "formats/command_members.h"
#include "formats/json_read.h"
#include "broker/session.h"
#include "formats/failure.h"
#include "formats/protocol.h"
#include "monitor/audio_devices.h"
#include "monitor/live_monitor.h"
#include "monitor/monitor_settings.h"
#include "net/ws_connection.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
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

void Session::handle(Json& message, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!message.is_object()) return reply(message, failureReply(kCodeBadRequest, "A command must be a JSON object."));
  const auto cmdMember = message.find("cmd");
  // Without a name it is no command at all, of the bridge or of a plug-in.
  if (cmdMember == message.end())
    return reply(message, failureReply(kCodeBadRequest, "The command has no name (\"cmd\")."));
  if (!cmdMember->is_string())
    return reply(message, failureReply(kCodeBadRequest, "The command name (\"cmd\") must be a string."));
  const std::string cmd = cmdMember->get<std::string>();

  try {
    if (cmd == "list") {
      Json result = broker_->pluginList();
      result["ok"] = true;
      return reply(message, std::move(result));
    }
    if (cmd == "scan") {
      const bool force = readBool(message, "force", false);
      const Broker::OwedReply owed(*broker_);
      std::shared_ptr<Session> self = shared_from_this();
      // Events ready together leave as one write: a warm scan's whole list
      // costs one lock round and one system call instead of one per module.
      return reply(message, broker_->scan(force, [self](std::vector<Json> events) {
        std::vector<std::string> texts;
        texts.reserve(events.size());
        for (Json& e : events) {
          e["type"] = "event";
          texts.push_back(toJsonText(e));
        }
        self->connection_->sendTexts(texts);
      }));
    }
    if (cmd == "load") {
      const Broker::OwedReply owed(*broker_);
      Json result;
      const std::shared_ptr<Instance> loaded = broker_->createInstance(message, shared_from_this(), result);
      reply(message, std::move(result));
      // Only now does the client know the id the plug-in's events name.
      if (loaded) loaded->announce();
      return;
    }
    if (cmd == "audioDevices") return reply(message, kelp::audioDevices());
    if (cmd == "monitorStart") {
      kelp::MonitorSettings settings;
      settings.input = readString(message, "input", "");
      settings.output = readString(message, "output", "");
      settings.channel = readInt32(message, "channel", 0);
      settings.gainDb = readNumber(message, "gainDb", 0.0);
      settings.bufferFrames = readInt32(message, "bufferFrames", 64);
      if (!kelp::monitorGainAllowed(settings.gainDb))
        return reply(message, kelp::monitorFailedReply(kelp::kMonitorBadGain));
      // The event goes to this session alone, and not once it is gone.
      const std::weak_ptr<Session> self = weak_from_this();
      Json started = kelp::monitorStart(monitorOwner_, settings, [self](const kelp::MonitorFailure& why) {
        if (const std::shared_ptr<Session> session = self.lock())
          session->send({{"type", "event"}, {"event", kEventMonitorStopped}, {"error", why.error}, {"code", why.code}});
      });
      // A start that ends after this session's teardown would leave a
      // monitor nobody may stop: the teardown's stop came too early for it.
      if (started.value("ok", false) && tornDown()) kelp::monitorStop(monitorOwner_);
      return reply(message, std::move(started));
    }
    if (cmd == "monitorSet") {
      const double gainDb = readNumber(message, "gainDb", 0.0);
      if (!kelp::monitorGainAllowed(gainDb)) return reply(message, kelp::monitorFailedReply(kelp::kMonitorBadGain));
      return reply(message, kelp::monitorSet(monitorOwner_, gainDb));
    }
    if (cmd == "monitorStop") return reply(message, kelp::monitorStop(monitorOwner_));
    if (cmd == "monitorStatus") return reply(message, kelp::monitorStatus(monitorOwner_));
    handleInstanceCommand(cmd, message, deadline);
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

void Session::handleInstanceCommand(const std::string& cmd, Json& message,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::uint32_t id = readId(message, "instance");
  if (cmd == "unload") {
    bool owned = false;
    {
      // Checked and removed in one step, so of two racing unloads one wins.
      std::lock_guard<std::mutex> lock(mutex_);
      owned = instances_.erase(id) != 0;
    }
    if (!owned) return reply(message, failureReply(kCodeUnknownInstance, "Unknown plugin instance."));
    broker_->dropInstance(id);
    return reply(message, {{"ok", true}});
  }
  if (!owns(id)) return reply(message, failureReply(kCodeUnknownInstance, "Unknown plugin instance."));
  const std::shared_ptr<Instance> instance = broker_->findInstance(id);
  // The host this command goes to, for the whole command.
  const std::shared_ptr<ChildLink> link = instance ? instance->link() : nullptr;
  if (!link || !link->alive()) {
    Json stopped = failureReply(kCodeStopped, "This plugin stopped. Reload it to keep going.");
    stopped["crashed"] = true;
    return reply(message, std::move(stopped));
  }
  const ForwardedCommand* forwarded = findForwardedCommand(cmd);
  if (!forwarded) return reply(message, failureReply(kCodeUnknownCommand, "Unknown command."));
  // What is left of the command's time-out after its wait in line: a command
  // whose time-out passed while it waited never reaches the host.
  int timeoutMs = forwarded->timeoutMs;
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return reply(message, failureReply(kCodeTimeout, kTooLong));
    if (left < timeoutMs) timeoutMs = static_cast<int>(left);
  }
  EditorSlots& editors = *broker_->editorSlots;
  const bool opensEditor = cmd == "openEditor";
  if (opensEditor && !editors.beginOpen(id)) return reply(message, failureReply(kCodeBusy, kTooManyEditors));

  // Built from the members the command uses, each of its type: nothing else
  // a client sent reaches the host.
  Json forward = hostRequest(cmd, message);
  std::string error;
  const char* code = kCodeStopped;
  // The host writes a command's reply before the events it caused; holding
  // what follows it until it is passed on keeps the client's order the same.
  std::optional<Json> answer = link->request(std::move(forward), timeoutMs, error, &code, /*holdEvents=*/true);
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
    if (!link->alive() || !broker_->findInstance(id)) editors.closed(id);
  }
  if (cmd == "closeEditor" && succeeded(answer)) editors.closed(id);
  if (succeeded(answer)) instance->keepStateOf(cmd, message, *answer);
  if (!answer) return reply(message, failureReply(code, error));
  if (answer->is_object()) answer->erase("id");
  reply(message, std::move(*answer));
}

}  // namespace kelp::bridge
