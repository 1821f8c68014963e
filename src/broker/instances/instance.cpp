#include "broker/instances/instance.h"

#include "broker/editor_slots.h"
#include "broker/session.h"
#include "formats/protocol.h"

#include <utility>

namespace kelp::bridge {

Json LoadRecipe::loadCommand() const {
  return {{"cmd", "load"},
          {"plugin", descriptor.toJson()},
          {"sampleRate", setup.sampleRate},
          {"maxBlock", setup.maxBlock},
          {"channels", setup.channels},
          {"tempo", setup.tempo},
          {"state", state}};
}

Instance::Instance(std::uint32_t id, LoadRecipe recipe, std::weak_ptr<Session> session)
    : id(id), session(std::move(session)), link_(std::make_shared<ChildLink>()), recipe_(std::move(recipe)) {}

// The link's destructor would stop the child too, but a caller may still
// hold the link; stopping here keeps the order plain: the child ends while
// the rest of the instance still exists for its last callbacks.
Instance::~Instance() { link()->stop(); }

std::shared_ptr<ChildLink> Instance::link() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

void Instance::replaceLink(std::shared_ptr<ChildLink> next) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next.swap(link_);
  }
  // Outside the lock: stopping joins the old link's threads. A host being
  // replaced is given no grace to quit, and its end is no news.
  next->abort();
  next->stop();
}

// The callbacks reach the client through the instance, which gives them to
// the session's connection only while the client knows the instance (see
// tell), and only while the session exists: an instance never keeps its
// session alive. They run on the link's reader thread, which must never wait
// on the client: the connection writes or queues each message at once (a
// client slow to take its audio is read no further until it does), so a
// client that stops reading cannot stall the host behind it. The user
// closing the editor, or its host ending, gives its place among the bridge's
// editors back.
void Instance::connect(ChildLink& link, const std::shared_ptr<EditorSlots>& editors) {
  const std::uint32_t instanceId = id;
  const std::weak_ptr<Session> weak = session;
  ChildLink* const from = &link;
  link.onAudio = [weak](const std::vector<std::uint8_t>& frame) {
    if (auto s = weak.lock()) s->sendBinary(frame);
  };
  link.onEvent = [this, from, instanceId, editors](const Json& message) {
    if (message.is_object() && message.value("event", Json()) == kEventEditorClosed) editors->closed(instanceId);
    // What the host said before answering the load (a plug-in reporting the
    // changes it made while restoring its settings) is in the load's reply.
    if (!from->replied()) return;
    Json event = message.is_object() ? message : Json::object();
    event["type"] = "event";
    event["instance"] = instanceId;
    tell(std::move(event));
  };
  // No event for an end the bridge asked for (the link reports it as ""):
  // every other end, a clean exit unasked included, is news to the client.
  link.onExit = [this, instanceId, editors](const std::string& reason) {
    editors->closed(instanceId);
    if (reason.empty()) return;
    tell({{"type", "event"},
          {"event", kEventCrashed},
          {"instance", instanceId},
          {"error", reason},
          {"code", kCodeStopped}});
  };
}

LoadRecipe Instance::recipe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recipe_;
}

void Instance::keepState(std::string state) {
  std::lock_guard<std::mutex> lock(mutex_);
  recipe_.state = std::move(state);
}

void Instance::keepStateOf(const std::string& cmd, const Json& command, const Json& answer) {
  const Json* const from = cmd == "getState" ? &answer : cmd == "setState" ? &command : nullptr;
  if (!from || !from->is_object()) return;
  const auto state = from->find("state");
  if (state != from->end() && state->is_string()) keepState(state->get<std::string>());
}

void Instance::tell(Json event) {
  std::lock_guard<std::mutex> lock(newsMutex_);
  switch (news_) {
    case News::Held: {
      const bool death = event.is_object() && event.value("event", Json()) == kEventCrashed;
      if (held_.size() < kMaxHeldEvents || death) held_.push_back(std::move(event));
      return;
    }
    case News::Told:
      send(event);
      return;
    case News::Withdrawn:
      return;
  }
}

void Instance::announce() {
  std::lock_guard<std::mutex> lock(newsMutex_);
  if (news_ != News::Held) return;
  news_ = News::Told;
  for (const Json& event : held_) send(event);
  held_.clear();
  held_.shrink_to_fit();
}

void Instance::withdraw() {
  std::lock_guard<std::mutex> lock(newsMutex_);
  news_ = News::Withdrawn;
  held_.clear();
}

void Instance::send(const Json& event) {
  if (auto s = session.lock()) s->send(event);
}

}  // namespace kelp::bridge
