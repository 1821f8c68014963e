// The instance half of Broker: loads, the instance table and its slots.
#include "broker/broker.h"

#include "broker/instances/instance.h"
#include "broker/session.h"
#include "formats/failure.h"
#include "formats/json_read.h"
#include "formats/protocol.h"
#include "plugins/plugin_formats.h"

namespace kelp::bridge {

namespace {

const char* const kShuttingDown = "The bridge is shutting down.";

bool succeeded(const std::optional<Json>& answer) {
  return answer && answer->is_object() && answer->contains("ok") && (*answer)["ok"].is_boolean() &&
         (*answer)["ok"].get<bool>();
}

}  // namespace

std::shared_ptr<Instance> Broker::createInstance(const Json& request, const std::shared_ptr<Session>& session,
                                                 Json& reply) {
  const Json full = failureReply(kCodeBusy, "Too many plugins are open. Remove some inserts first.");
  // A first look, so that a full broker answers with the limit whatever the
  // request holds; the slot itself is taken below, before the host starts.
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (slotsTaken() >= kMaxInstances) {
      reply = full;
      return nullptr;
    }
  }
  const auto plugin = request.is_object() ? request.find("plugin") : request.end();
  if (!request.is_object() || plugin == request.end() || !plugin->is_object()) {
    reply = failureReply(kCodeBadRequest, "Choose a plugin to load.");
    return nullptr;
  }
  const std::string format = readString(*plugin, "format", "");
  const std::string uid = readString(*plugin, "uid", "");
  // What no scan could ever list is said as such, so that a client does not
  // send its user to scan for it.
  const PluginFormat* const entry = findPluginFormat(format);
  if (!entry) {
    reply = failureReply(kCodeUnavailable, kFormatNotSupported);
    return nullptr;
  }
  if (entry->validUid && !entry->validUid(uid)) {
    reply = failureReply(kCodeBadRequest, kPluginIdNotValid);
    return nullptr;
  }
  std::optional<PluginDescriptor> descriptor = findPlugin(format, uid);
  if (!descriptor) {
    reply = failureReply(kCodeNotInstalled, "This plugin is not installed on this computer.");
    reply["missing"] = true;
    return nullptr;
  }
  // Read before anything is started, so that a member of the wrong type is
  // the handler's error and costs no host child. Numbers go to the host as
  // they are: the host checks them.
  LoadRecipe recipe{std::move(*descriptor),
                    {readNumberAsIs(request, "sampleRate", 48000.0), readNumberAsIs(request, "maxBlock", 4096),
                     readNumberAsIs(request, "channels", 2), readNumberAsIs(request, "tempo", 120.0)},
                    readString(request, "state", "")};

  std::uint32_t id = 0;
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
      reply = failureReply(kCodeShuttingDown, kShuttingDown);
      return nullptr;
    }
    // Counted and taken in one step, so that loads arriving together cannot
    // all pass the limit before any of them is in the table. A refused load
    // uses up no id.
    if (slotsTaken() >= kMaxInstances) {
      reply = full;
      return nullptr;
    }
    id = ++nextInstanceId;  // used up even when the load fails
    instance = std::make_shared<Instance>(id, std::move(recipe), session);
    loading[id] = instance;
    ++linksInFlight;
  }
  // Until this instance is in the table (or stopped), shutDown knows of it
  // only through `loading` and waits for it through linksInFlight. Its entry
  // there is its slot: a load that fails gives it back only once its host has
  // been stopped.
  struct LoadSlot {
    Broker& broker;
    std::uint32_t id;
    ~LoadSlot() {
      std::lock_guard<std::mutex> lock(broker.mutex);
      broker.loading.erase(id);
      if (--broker.linksInFlight == 0) broker.linksSettled.notify_all();
    }
  } slot{*this, id};

  const std::shared_ptr<ChildLink> link = instance->link();
  instance->connect(*link, editorSlots);
  const LoadRecipe loaded = instance->recipe();
  Json answer;
  if (!startHost(*link, loaded, answer)) {
    reply = std::move(answer);
    return nullptr;
  }
  // Settings the plug-in refused left it at its defaults, and that is what
  // it has now.
  const auto refused = answer.find("stateRefused");
  if (refused != answer.end() && refused->is_boolean() && refused->get<bool>()) instance->keepState("");

  if (!registerInstance(instance)) {
    reply = failureReply(kCodeShuttingDown, kShuttingDown);
    link->stop();
    return nullptr;
  }
  if (!session || !session->adopt(id)) {
    // The client's connection ended while the plug-in loaded: nobody would
    // ever unload this instance, so it goes at once.
    dropInstance(id);
    reply = failureReply(kCodeStopped, "The connection closed before the plugin finished loading.");
    return nullptr;
  }
  reply = std::move(answer);
  reply.erase("id");
  reply["instance"] = id;
  reply["pid"] = link->pid();
  reply["plugin"] = loaded.descriptor.toJson();
  return instance;
}

bool Broker::startHost(ChildLink& link, const LoadRecipe& recipe, Json& reply) {
  std::string error;
  std::vector<std::string> hostArgs{options.executable, "--host"};
  for (const std::string& folder : options.stateFolders) {
    hostArgs.emplace_back("--state-folder");
    hostArgs.push_back(folder);
  }
  if (!link.start(hostArgs, error, confinement.get())) {
    // A host shutDown killed as it started did not fail to start; a system
    // out of descriptors is a limit the user can lift by closing plug-ins.
    if (isStopping())
      reply = failureReply(kCodeShuttingDown, kShuttingDown);
    else
      reply = failureReply(error == platform::kOutOfOpenFiles ? kCodeBusy : kCodeHostFailed, error);
    link.stop();
    return false;
  }
  std::optional<Json> answer;
  const char* code = kCodeShuttingDown;
  if (!isStopping())
    answer = link.request(recipe.loadCommand(), kLoadTimeoutMs, error, &code);
  else
    error = kShuttingDown;
  if (succeeded(answer)) {
    reply = std::move(*answer);
    return true;
  }
  // The host's failure keeps its sentence and the code it gave it; a host
  // that gave none because shutDown killed it is the bridge stopping.
  if (!answer && isStopping()) {
    code = kCodeShuttingDown;
    error = kShuttingDown;
  }
  reply = failureReply(code, error);
  if (answer) {
    const auto e = answer->is_object() ? answer->find("error") : answer->end();
    const auto c = answer->is_object() ? answer->find("code") : answer->end();
    const bool told = e != answer->end() && e->is_string() && c != answer->end() && c->is_string();
    reply = told ? failureReply(c->get_ref<const std::string&>().c_str(), e->get_ref<const std::string&>())
                 : failureReply(kCodePluginError, "The plugin did not load.");
  }
  link.stop();
  return false;
}

bool Broker::registerInstance(const std::shared_ptr<Instance>& instance) {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) return false;
  // Its slot moves with it from the loads in progress to the table.
  loading.erase(instance->id);
  instances[instance->id] = instance;
  return true;
}

std::shared_ptr<Instance> Broker::findInstance(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = instances.find(id);
  return it == instances.end() ? nullptr : it->second;
}

std::size_t Broker::slotsTaken() const { return instances.size() + loading.size(); }

void Broker::dropInstance(std::uint32_t id) {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = instances.find(id);
    if (it == instances.end()) return;
    instance = std::move(it->second);
    instances.erase(it);
    ++linksInFlight;  // shutDown waits for this stop
  }
  // The client let it go: a plug-in that crashes as its host quits is no
  // news to anyone.
  instance->withdraw();
  instance->link()->stop();  // outside the lock: it can take 1.5 s
  editorSlots->closed(id);
  std::lock_guard<std::mutex> lock(mutex);
  if (--linksInFlight == 0) linksSettled.notify_all();
}

}  // namespace kelp::bridge
