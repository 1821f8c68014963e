#pragma once

#include "broker/broker_options.h"
#include "broker/cache_file.h"
#include "broker/editor_slots.h"
#include "broker/scan_cache.h"
#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"
#include "formats/protocol.h"
#include "net/hand_off_code.h"
#include "platform/child_process.h"
#include "platform/confinement.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelp::bridge {

class ChildLink;
struct Instance;  // one loaded plug-in and its host child (instances/instance.h)
struct LoadRecipe;
struct ScanRun;  // one scan from its plan to its end (scan_run.cpp)
class Session;
class WsConnection;

// The one state object all client sessions share. Sessions, command threads
// and the listener's handler each hold a shared_ptr to it, so it outlives
// every thread that can still reach it, however late that thread finishes.
class Broker {
 public:
  // cacheFile: where the catalogue cache lives; empty when the cache folder
  // is unusable, which turns reading and writing the cache off.
  // confinement: how every host and scan child is confined; null for none.
  Broker(BrokerOptions options, std::string cacheFile,
         std::shared_ptr<const platform::Confinement> confinement = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Loads the cache file into cache (missing or damaged: empty). Start-up only.
  void loadCache();

  // Scan children that run at once, at most: a module's scan is mostly a
  // child's start-up and its plug-in's load, so more children than CPUs only
  // queue for them, and past 8 a folder of heavy plug-ins would swamp the
  // machine the user makes music on for a few seconds saved.
  static constexpr std::size_t kMaxScanChildren = 8;

  // Receives the progress events that are ready together, in the order of
  // "done"; called on the scanning thread, never under a lock.
  using ScanProgress = std::function<void(std::vector<Json> events)>;

  // A complete scan, driven from the calling thread (a command thread); may
  // take minutes. force rescans every module; progress gets one event per
  // VST3 module, in the order the modules were done: the unchanged ones at
  // once, the others as their children report. Returns the reply: the
  // catalogue with "ok" true, or "ok" false when another scan is running.
  Json scan(bool force, const ScanProgress& progress);

  // How many scan children later scans run at once: n, at most
  // kMaxScanChildren, at least 1. By default min(CPUs, kMaxScanChildren);
  // 1 gives the old one-at-a-time scan (tests and benchmarks compare them).
  void setMaxScanChildren(std::size_t n);

  // {"plugins","scannedAt","failures","scanning"} under mutex; any thread.
  Json pluginList() const;

  // Whether shutDown has run; any thread.
  bool isStopping() const;

  // The first catalogue entry with this format and uid; any thread.
  std::optional<PluginDescriptor> findPlugin(const std::string& format, const std::string& uid) const;

  // Instance table. Any thread; short lookups under mutex.
  // createInstance fills reply and returns the registered instance, or null.
  // A load holds one of the kMaxInstances slots from before its host starts
  // until it fails or its instance is dropped.
  std::shared_ptr<Instance> createInstance(const Json& request, const std::shared_ptr<Session>& session, Json& reply);
  // Adds a loaded instance to the table; false once shutDown ran.
  bool registerInstance(const std::shared_ptr<Instance>& instance);
  std::shared_ptr<Instance> findInstance(std::uint32_t id) const;
  void dropInstance(std::uint32_t id);  // unknown ids are ignored
  // Client connections, from the start of their session to its end, so that
  // shutDown can tell each why it ends. Any thread. addClient is false once
  // shutDown ran: the caller closes the connection itself.
  bool addClient(const std::shared_ptr<WsConnection>& connection);
  void removeClient(const WsConnection* connection);

  // Shutdown, any thread: kills the running scan children (their scan then
  // ends without touching their modules' cache entries) and any started
  // later, stops every instance, kills the hosts of loads in progress, and
  // waits (a few seconds at most) for host children that other threads are
  // still stopping, so that none outlives the broker; then closes every
  // client connection with 1001 and waits (2 s at most) for those close
  // frames to go out. An instance loaded after this is not registered.
  void shutDown();

  // Held by a command thread from the start of a scan or load until its reply
  // is handed to the connection: shutDown waits (within its limit) for every
  // one to be let go before it closes the connections, so that a scan or
  // load the stop cut short is still answered. Any thread.
  class OwedReply {
   public:
    explicit OwedReply(Broker& owner);
    ~OwedReply();
    OwedReply(const OwedReply&) = delete;
    OwedReply& operator=(const OwedReply&) = delete;

   private:
    Broker& broker;
  };

  const BrokerOptions options;  // read-only after start
  const std::string cacheFile;
  // The editor windows of every session, against kMaxOpenEditors. Shared
  // with the host links' callbacks, which may outlive a lookup of ours.
  const std::shared_ptr<EditorSlots> editorSlots = std::make_shared<EditorSlots>(kMaxOpenEditors);
  // The launchers' hand-off codes a hello may spend instead of the token.
  HandOffCodes handOffCodes{options.token};
  const std::shared_ptr<const platform::Confinement> confinement;  // read-only after start

 private:
  // The steps of scan, in order, each under mutex only while it needs it.
  // planScan: the modules, and which of them the cache still answers.
  void planScan(ScanRun& run, bool force);
  // The modules the cache does not answer, each in its child, up to
  // run.childLimit at once, their progress reported as they finish. False
  // when shutDown cut the scan short; rethrows what a worker threw.
  bool scanModules(ScanRun& run);
  // A worker's step: scans the next module left; false when none was left
  // or the scan is being given up.
  bool scanNextModule(ScanRun& run);
  // The catalogue and its failures from every module's result. Returns the
  // cache text to write, if the cache changed; else sets stamp to what the
  // last write left.
  std::optional<std::string> publishScan(const ScanRun& run, CacheFileStamp& stamp);
  // Writes text to the cache file, or, with none, writes the last text
  // again when the file no longer holds it.
  void persistCache(std::optional<std::string> text, const CacheFileStamp& stamp);

  // Loaded instances and loads in progress; mutex held.
  std::size_t slotsTaken() const;
  // Starts a host on link, whose callbacks are wired, and has it load
  // recipe; never under mutex. True with reply the host's successful answer;
  // false with reply the failure for the client, and the link stopped.
  bool startHost(ChildLink& link, const LoadRecipe& recipe, Json& reply);

  mutable std::mutex mutex;  // guards every member below except scanning
  ScanCache cache;
  // The cache file may not hold cache's text: it was loaded (perhaps from
  // another layout) or an entry changed since the last write.
  bool cacheDirty = true;
  // What the last successful write put in the cache file. A scan that changed
  // nothing compares the file with it and writes again only when the file was
  // damaged or removed in between, so a broken file never outlives a scan.
  std::string cacheWritten;
  // The file as that write left it: while it still has this stamp, nobody
  // has touched it and a scan need not read it back.
  CacheFileStamp cacheStamp;
  std::vector<PluginDescriptor> plugins;
  Json pluginsJson = Json::array();  // plugins in their JSON form, rebuilt only when they change
  Json failures = Json::array();
  std::int64_t scannedAt = 0;  // ms since the epoch of the last completed scan
  std::atomic<bool> scanning{false};
  bool stopping = false;                    // shutDown ran: no new instances, no new scan children
  std::set<platform::Child*> scanChildren;  // the running scan children, each owned by its runOnce
  std::map<const WsConnection*, std::weak_ptr<WsConnection>> clients;  // see addClient
  std::size_t maxScanChildren;                                         // see setMaxScanChildren
  std::map<std::uint32_t, std::shared_ptr<Instance>> instances;
  std::uint32_t nextInstanceId = 0;  // pre-incremented: the first id is 1
  // Instances whose load is still running, for shutDown to abort. Each holds
  // a slot of the instance limit, as each entry of `instances` does.
  std::map<std::uint32_t, std::weak_ptr<Instance>> loading;
  // Host children outside `instances` that a thread is loading or stopping.
  std::size_t linksInFlight = 0;
  std::condition_variable linksSettled;    // linksInFlight dropped to 0
  std::size_t repliesOwed = 0;             // OwedReply objects alive
  std::condition_variable repliesSettled;  // repliesOwed dropped to 0
};

}  // namespace kelp::bridge
