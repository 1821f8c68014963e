#pragma once

#include "broker/instances/child_link.h"
#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge {

class EditorSlots;
class Session;

// How the client asked the host to prepare the plug-in: its numbers as it
// sent them, unchecked and unconverted, since the host checks them and says
// what is wrong with a bad one.
struct RequestedSetup {
  Json sampleRate;
  Json maxBlock;
  Json channels;
  Json tempo;
};

// Everything a host is given to bring an instance up as the client knows it:
// the catalogue's entry, the setup, and the settings to restore.
struct LoadRecipe {
  PluginDescriptor descriptor;
  RequestedSetup setup;
  // The plug-in's settings in their Base64 container; "" for its defaults.
  std::string state;

  // The host's "load" command for this recipe.
  Json loadCommand() const;
};

// One loaded plug-in: its recipe, which client session loaded it, and the
// link to the host child that runs it. Shared: the broker's table and
// whoever is working on it (a command, an audio block in flight) hold it;
// the host child is stopped when the last holder lets go.
struct Instance {
  // Events held between the load's reply reaching the link and going out to
  // the client: a window of a thread's hand-over, so only a plug-in flooding
  // events from a thread of its own fills it. Beyond it they are dropped,
  // all but a death.
  static constexpr std::size_t kMaxHeldEvents = 1024;

  // Comes with a new link, not started.
  Instance(std::uint32_t id, LoadRecipe recipe, std::weak_ptr<Session> session);
  // Stops the host child (up to the link's quit grace).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Any thread: the link to the host child now. A caller keeps the pointer
  // for as long as it works on that host: a replaced link is stopped, and
  // whatever the caller was waiting for on it is answered as for any death.
  std::shared_ptr<ChildLink> link() const;

  // Any thread, never while the old link's callbacks run. Puts next in the
  // old link's place, then stops the old one without a quit grace: its
  // requests and blocks in flight are answered as the bridge's own ending
  // of a host (no crash event). next's callbacks are wired by the caller
  // (connect) before next is started. next must not be null.
  void replaceLink(std::shared_ptr<ChildLink> next);

  // Before link is started: its audio, events and end reach this instance's
  // client (through tell), and its end gives back the editor's place among
  // editors. The callbacks reach the instance itself: a link this instance
  // holds is stopped when it ends, and one connected but never put in its
  // place must be stopped by whoever started it before the instance ends.
  void connect(ChildLink& link, const std::shared_ptr<EditorSlots>& editors);

  // Any thread: a copy of the recipe as it stands.
  LoadRecipe recipe() const;
  // Any thread: the plug-in now has these settings (a load that restored
  // them, a getState that read them, a setState that set them).
  void keepState(std::string state);
  // Any thread, once the host answered command (named cmd) with success:
  // keeps the settings a getState read or a setState set; any other command
  // leaves them.
  void keepStateOf(const std::string& cmd, const Json& command, const Json& answer);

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

  const std::uint32_t id;  // broker-wide, never reused while the broker runs
  // Only for delivering the child's events and audio; an instance never keeps
  // its session alive.
  const std::weak_ptr<Session> session;

 private:
  enum class News { Held, Told, Withdrawn };
  void send(const Json& event);

  // Guards link_ and recipe_; held only to read or swap them, never while a
  // link is started, asked or stopped.
  mutable std::mutex mutex_;
  std::shared_ptr<ChildLink> link_;  // never null
  LoadRecipe recipe_;

  // Guards news_ and held_, and is held while an event is handed to the
  // session (which queues it and never waits on the client), so that what
  // waited for announce() always goes before what came after it.
  std::mutex newsMutex_;
  News news_ = News::Held;
  std::vector<Json> held_;
};

}  // namespace kelp::bridge
