#include "broker/instance.h"

#include "broker/session.h"
#include "formats/protocol.h"

#include <utility>

namespace kelp::bridge {

Instance::Instance(std::uint32_t id, PluginDescriptor descriptor, std::weak_ptr<Session> session)
    : id(id), descriptor(std::move(descriptor)), link(std::make_unique<ChildLink>()), session(std::move(session)) {}

// The link's destructor would stop the child too; stopping here first keeps
// the order plain: the child ends while the rest of the instance still exists
// for its last callbacks.
Instance::~Instance() { link->stop(); }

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
