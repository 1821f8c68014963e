#include "broker/broker.h"

#include "broker/instance.h"
#include "broker/json_read.h"

namespace kelp::bridge {

namespace {

constexpr std::size_t kMaxInstances = 128;

}  // namespace

Broker::Broker(BrokerOptions opts, std::string cacheFilePath)
    : options(std::move(opts)), cacheFile(std::move(cacheFilePath)) {}

Broker::~Broker() {
  shutDown();
}

bool Broker::isStopping() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

std::shared_ptr<Instance> Broker::createInstance(const Json& request, const std::shared_ptr<Session>&,
                                                 Json& reply) {
  if (instanceCount() >= kMaxInstances) {
    reply = {{"ok", false}, {"error", "Too many plugins are open. Remove some inserts first."}};
    return nullptr;
  }
  const auto plugin = request.is_object() ? request.find("plugin") : request.end();
  if (!request.is_object() || plugin == request.end() || !plugin->is_object()) {
    reply = {{"ok", false}, {"error", "Choose a plugin to load."}};
    return nullptr;
  }
  const std::string format = readString(*plugin, "format", "");
  const std::string uid = readString(*plugin, "uid", "");
  if (!findPlugin(format, uid)) {
    reply = {{"ok", false}, {"error", "This plugin is not installed on this computer."}, {"missing", true}};
    return nullptr;
  }
  // Starting the host child comes with the instance layer.
  reply = {{"ok", false}, {"error", "Loading plugins is not available in this version of the bridge yet."}};
  return nullptr;
}

std::shared_ptr<Instance> Broker::findInstance(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = instances.find(id);
  return it == instances.end() ? nullptr : it->second;
}

std::size_t Broker::instanceCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return instances.size();
}

void Broker::dropInstance(std::uint32_t id) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = instances.find(id);
    if (it == instances.end()) return;
    instance = std::move(it->second);
    instances.erase(it);
  }
  if (instance->link) instance->link->stop();  // outside the lock: it can take 1.5 s
}

void Broker::shutDown() {
  std::map<std::uint32_t, std::shared_ptr<Instance>> all;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    // A scan child left running would outlive us (a hanging one for good).
    if (scanChild) scanChild->kill();
    all.swap(instances);
  }
  for (auto& [id, instance] : all) {
    if (instance->link) instance->link->stop();
  }
}

}  // namespace kelp::bridge
