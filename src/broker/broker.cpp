#include "broker/broker.h"

#include "broker/instance.h"
#include "formats/failure.h"
#include "formats/json_read.h"
#include "broker/session.h"
#include "formats/protocol.h"
#include "monitor/audio_system.h"
#include "monitor/live_monitor.h"
#include "plugins/plugin_formats.h"
#include "net/ws_connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelp::bridge {

namespace {

// How long shutdown waits for host children that other threads are stopping
// (each takes at most the quit grace of 1.5 s).
constexpr auto kShutdownSettleLimit = std::chrono::seconds(5);

const char* const kShuttingDown = "The bridge is shutting down.";

// The child link's callbacks reach the client through the instance, which
// gives them to the session's connection only while the client knows the
// instance (see Instance::tell), and only while the session exists: an
// instance never keeps its session alive. They run on the link's reader
// thread, which must never wait on the client: the connection writes or
// queues each message at once (a client slow to take its audio is read no
// further until it does), so a client that stops reading cannot stall the
// host behind it. The user
// closing the editor, or its host ending, gives its place among the bridge's
// editors back.
void connectToSession(Instance& instance, const std::shared_ptr<EditorSlots>& editors) {
  const std::uint32_t id = instance.id;
  const std::weak_ptr<Session> weak = instance.session;
  Instance* const told = &instance;  // the link, and so these callbacks, end before the instance does
  instance.link->onAudio = [weak](const std::vector<std::uint8_t>& frame) {
    if (auto session = weak.lock()) session->sendBinary(frame);
  };
  instance.link->onEvent = [told, id, editors](const Json& message) {
    if (message.is_object() && message.value("event", Json()) == kEventEditorClosed) editors->closed(id);
    // What the host said before answering the load (a plug-in reporting the
    // changes it made while restoring its settings) is in the load's reply.
    if (!told->link->replied()) return;
    Json event = message.is_object() ? message : Json::object();
    event["type"] = "event";
    event["instance"] = id;
    told->tell(std::move(event));
  };
  // No event for an end the bridge asked for (the link reports it as ""):
  // every other end, a clean exit unasked included, is news to the client.
  instance.link->onExit = [told, id, editors](const std::string& reason) {
    editors->closed(id);
    if (reason.empty()) return;
    told->tell(
        {{"type", "event"}, {"event", kEventCrashed}, {"instance", id}, {"error", reason}, {"code", kCodeStopped}});
  };
}

}  // namespace

Broker::Broker(BrokerOptions opts, std::string cacheFilePath, std::shared_ptr<const platform::Confinement> confined)
    : options(std::move(opts)),
      cacheFile(std::move(cacheFilePath)),
      confinement(std::move(confined)),
      maxScanChildren(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxScanChildren)) {}

Broker::~Broker() { shutDown(); }

bool Broker::isStopping() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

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
  const std::optional<PluginDescriptor> descriptor = findPlugin(format, uid);
  if (!descriptor) {
    reply = failureReply(kCodeNotInstalled, "This plugin is not installed on this computer.");
    reply["missing"] = true;
    return nullptr;
  }
  // Read before anything is started, so that a member of the wrong type is
  // the handler's error and costs no host child. Numbers go to the host as
  // they are: the host checks them.
  Json load = {{"cmd", "load"},
               {"plugin", descriptor->toJson()},
               {"sampleRate", readNumberAsIs(request, "sampleRate", 48000.0)},
               {"maxBlock", readNumberAsIs(request, "maxBlock", 4096)},
               {"channels", readNumberAsIs(request, "channels", 2)},
               {"tempo", readNumberAsIs(request, "tempo", 120.0)},
               {"state", readString(request, "state", "")}};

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
    instance = std::make_shared<Instance>(id, *descriptor, session);
    loading[id] = instance;
    ++linksInFlight;
  }
  // Until this instance is in the table (or stopped), shutDown knows of it
  // only through `loading` and waits for it through linksInFlight. Its entry
  // there is its slot: a load that fails gives it back only once its host has
  // been stopped.
  struct Settle {
    Broker& broker;
    std::uint32_t id;
    ~Settle() {
      std::lock_guard<std::mutex> lock(broker.mutex);
      broker.loading.erase(id);
      if (--broker.linksInFlight == 0) broker.linksSettled.notify_all();
    }
  } settle{*this, id};
  connectToSession(*instance, editorSlots);

  std::string error;
  std::vector<std::string> hostArgs{options.executable, "--host"};
  for (const std::string& folder : options.stateFolders) {
    hostArgs.emplace_back("--state-folder");
    hostArgs.push_back(folder);
  }
  if (!instance->link->start(hostArgs, error, confinement.get())) {
    // A host shutDown killed as it started did not fail to start; a system
    // out of descriptors is a limit the user can lift by closing plug-ins.
    if (isStopping())
      reply = failureReply(kCodeShuttingDown, kShuttingDown);
    else
      reply = failureReply(error == platform::kOutOfOpenFiles ? kCodeBusy : kCodeHostFailed, error);
    instance->link->stop();
    return nullptr;
  }
  std::optional<Json> answer;
  const char* code = kCodeShuttingDown;
  if (!isStopping())
    answer = instance->link->request(std::move(load), kLoadTimeoutMs, error, &code);
  else
    error = kShuttingDown;
  const bool loaded = answer && answer->is_object() && answer->contains("ok") && (*answer)["ok"].is_boolean() &&
                      (*answer)["ok"].get<bool>();
  if (!loaded) {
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
    instance->link->stop();
    return nullptr;
  }

  if (!registerInstance(instance)) {
    reply = failureReply(kCodeShuttingDown, kShuttingDown);
    instance->link->stop();
    return nullptr;
  }
  if (!session || !session->adopt(id)) {
    // The client's connection ended while the plug-in loaded: nobody would
    // ever unload this instance, so it goes at once.
    dropInstance(id);
    reply = failureReply(kCodeStopped, "The connection closed before the plugin finished loading.");
    return nullptr;
  }
  reply = std::move(*answer);
  reply.erase("id");
  reply["instance"] = id;
  reply["pid"] = instance->link->pid();
  reply["plugin"] = descriptor->toJson();
  return instance;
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
    ++linksInFlight;  // shutDown waits for this stop
  }
  // The client let it go: a plug-in that crashes as its host quits is no
  // news to anyone.
  instance->withdraw();
  instance->link->stop();  // outside the lock: it can take 1.5 s
  editorSlots->closed(id);
  std::lock_guard<std::mutex> lock(mutex);
  if (--linksInFlight == 0) linksSettled.notify_all();
}

bool Broker::addClient(const std::shared_ptr<WsConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) return false;
  clients[connection.get()] = connection;
  return true;
}

void Broker::removeClient(const WsConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex);
  clients.erase(connection);
}

Broker::OwedReply::OwedReply(Broker& owner) : broker(owner) {
  std::lock_guard<std::mutex> lock(broker.mutex);
  ++broker.repliesOwed;
}

Broker::OwedReply::~OwedReply() {
  std::lock_guard<std::mutex> lock(broker.mutex);
  if (--broker.repliesOwed == 0) broker.repliesSettled.notify_all();
}

void Broker::shutDown() {
  std::map<std::uint32_t, std::shared_ptr<Instance>> all;
  std::vector<std::shared_ptr<Instance>> loads;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    // A scan child left running would outlive us (a hanging one for good).
    for (platform::Child* child : scanChildren) child->kill();
    all.swap(instances);
    for (auto& [id, weak] : loading)
      if (auto instance = weak.lock()) loads.push_back(std::move(instance));
  }
  // A load in progress would otherwise wait out its time-outs; its command
  // thread stops the aborted child and settles.
  for (auto& instance : loads) instance->link->abort();
  loads.clear();
  for (auto& [id, instance] : all) {
    instance->withdraw();  // the client hears why the bridge goes, below
    instance->link->stop();
  }
  all.clear();
  // Children that session or command threads are still stopping must be gone
  // before the process is: an orphaned host stuck in a plug-in lives on.
  std::unique_lock<std::mutex> lock(mutex);
  const auto settleBy = std::chrono::steady_clock::now() + kShutdownSettleLimit;
  linksSettled.wait_until(lock, settleBy, [this] { return linksInFlight == 0; });
  // The scans and loads that were under way, now that their children are
  // gone, answer at once: their replies go out before the close frames.
  repliesSettled.wait_until(lock, settleBy, [this] { return repliesOwed == 0; });
  // Once the hosts are gone, every block they held has its answer on its
  // way; then the clients hear why the bridge goes, where they would
  // otherwise see only a dropped socket when the process ends. No session
  // joins after stopping was set. All close frames are queued first, so their
  // flush times run side by side.
  std::vector<std::shared_ptr<WsConnection>> connections;
  for (auto& [key, weak] : clients)
    if (auto connection = weak.lock()) connections.push_back(std::move(connection));
  clients.clear();
  lock.unlock();
  for (auto& connection : connections) connection->close(kCloseGoingAway, kCloseGoingAwayReason);
  for (auto& connection : connections) connection->awaitClosed();
  connections.clear();
  // Last: the audio layer's own threads and server connections (a JACK
  // client) must not outlive the broker; the monitor's streams go first.
  kelp::monitorShutdown();
  kelp::shutDownAudio();
}

}  // namespace kelp::bridge
