#pragma once

#include "broker/child_link.h"
#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelp::bridge {

class Session;

// One loaded plug-in: which catalogue entry it came from, which client session
// loaded it, and the link to the host child that runs it. Shared: the broker's
// table and whoever is working on it (a command, an audio block in flight)
// hold it; the host child is stopped when the last holder lets go.
struct Instance {
  // Events held between the load's reply reaching the link and going out to
  // the client: a window of a thread's hand-over, so only a plug-in flooding
  // events from a thread of its own fills it. Beyond it they are dropped,
  // all but a death.
  static constexpr std::size_t kMaxHeldEvents = 1024;

  Instance(std::uint32_t id, PluginDescriptor descriptor, std::weak_ptr<Session> session);
  // Stops the host child (up to the link's quit grace).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // What the client hears of this instance goes through these three, so that
  // no event names an id the client was never given (a load that fails is
  // told by its reply alone) nor one it has let go of (a plug-in crashing in
  // its own teardown after an unload that already answered).
  //
  // Any thread (the link's reader): event, which names this instance, goes to
  // the session once announce() ran, waits for it until then, and is dropped
  // once withdraw() ran.
  void tell(Json event);
  // The command thread of the load, once the load's reply has gone to the
  // session: what waited goes out, in order. Nothing after withdraw().
  void announce();
  // Any thread, before the host is asked to quit (unload, the client leaving,
  // shutdown): nothing more about this instance reaches the client.
  void withdraw();

  const std::uint32_t id;             // broker-wide, never reused while the broker runs
  const PluginDescriptor descriptor;  // the catalogue's entry; the host is given this one
  const std::unique_ptr<ChildLink> link;
  // Only for delivering the child's events and audio; an instance never keeps
  // its session alive.
  const std::weak_ptr<Session> session;

 private:
  enum class News { Held, Told, Withdrawn };
  void send(const Json& event);

  // Guards news_ and held_, and is held while an event is handed to the
  // session (which queues it and never waits on the client), so that what
  // waited for announce() always goes before what came after it.
  std::mutex newsMutex_;
  News news_ = News::Held;
  std::vector<Json> held_;
};

}  // namespace kelp::bridge
