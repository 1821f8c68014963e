#include "broker/broker.h"

#include "broker/instances/instance.h"
#include "formats/protocol.h"
#include "monitor/audio_system.h"
#include "monitor/live_monitor.h"
#include "net/ws_connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelp::bridge {

namespace {

// How long shutdown waits for host children that other threads are stopping
// (each takes at most the quit grace of 1.5 s).
constexpr auto kShutdownSettleLimit = std::chrono::seconds(5);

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
  for (auto& instance : loads) instance->link()->abort();
  loads.clear();
  for (auto& [id, instance] : all) {
    instance->withdraw();  // the client hears why the bridge goes, below
    instance->link()->stop();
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
