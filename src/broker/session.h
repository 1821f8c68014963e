#pragma once

#include "formats/json_text.h"
#include "formats/protocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace kelp::bridge {

class Broker;
class WsConnection;

// The hello reply a client gets once its token and protocol are accepted.
Json helloAcceptedReply();

// One authorised (or refused) client connection. Shared: the connection
// thread, every command thread and every scan's progress callback hold it;
// it holds the Broker, so neither can go while a thread still uses them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Broker> broker, std::shared_ptr<WsConnection> connection);

  // The connection thread: hello phase, message loop, teardown. Returns when
  // the connection has ended and the session's instances are dropped.
  void run();

  // Any thread, never waits on the client: message as one compact text
  // message, written now or queued in the connection's outbox (text is never
  // dropped); false when the connection is gone (the message is dropped).
  bool send(const Json& message);

  // Any thread, never waits on the client: bytes as one binary message
  // (processed audio); false when the connection is gone, or when the
  // client's outbox already holds its bound of audio and this frame is
  // dropped (and counted by the connection).
  bool sendBinary(const std::vector<std::uint8_t>& bytes);

  // Any thread: result with "type" "reply" and the request's "id" (as it
  // came when a string or a number, else null; none when the request has
  // none) as one text message.
  void reply(const Json& request, Json result);

  // A command thread: records an instance this session loaded. False after
  // teardown, when nothing would ever drop it: the caller must drop it.
  bool adopt(std::uint32_t id);

  // Any thread: whether this session loaded the instance and still holds it.
  bool owns(std::uint32_t id) const;

  // Any thread: whether the session has ended and dropped what it held.
  bool tornDown() const;

  // A command worker (session_commands.cpp): answers one command with
  // exactly one reply. What goes on to a host is moved out of message.
  // deadline: when a command to a plug-in must be answered by, counted from
  // its arrival; none for the bridge's own commands.
  void handle(Json& message, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  bool helloPhase();
  void messageLoop();
  // Commands received and not yet answered, against kMaxHeldCommands and
  // kMaxHeldCommandBytes.
  struct Held {
    std::size_t commands = 0;
    std::size_t bytes = 0;  // of the messages as received
  };
  // NOLINTNEXTLINE(bugprone-exception-escape): the JSON value's moves are noexcept; the check misreads them
  struct Waiting {
    Json command;  // what keptCommand kept of the message
    std::size_t bytes = 0;
    // A command to a plug-in: its arrival plus its time-out.
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // The commands waiting for a thread, and the workers draining them.
  struct CommandLane {
    CommandLane(std::size_t limit, Held& budget) : bound(limit), held(budget) {}
    const std::size_t bound;      // workers at most
    Held& held;                   // where its commands are counted
    std::deque<Waiting> waiting;  // oldest first
    std::size_t workers = 0;      // running; none while nothing waits or runs
  };

  // The connection thread: keeps what the command uses, queues it and starts
  // a worker when the lane has room for one; answers "busy" at once when the
  // connection holds its bound of commands. bytes: the message's size.
  void startCommand(Json message, std::size_t bytes);
  // A worker: runs the lane's commands, oldest first, until none is left.
  // instance: the plug-in whose lane it is, which goes with its last worker.
  void drain(CommandLane& lane, std::optional<std::uint32_t> instance);
  // The expiry thread: answers commands to plug-ins whose time-out passes
  // while they still wait their turn, until none waits.
  void expireWaiting();
  void route(const std::vector<std::uint8_t>& frame);
  void sendFailureFrame(std::uint32_t instanceId, std::uint32_t seq, std::uint32_t reason);
  void teardown();
  // The handlers of handle(), one per command (session_commands.cpp).
  struct Commands;

  const std::shared_ptr<Broker> broker_;
  const std::shared_ptr<WsConnection> connection_;
  // Whose the live monitor is when this session starts it; no other session has it.
  const std::uint64_t monitorOwner_;
  mutable std::mutex mutex_;  // guards instances_ and tornDown_; never held while sending
  std::set<std::uint32_t> instances_;
  bool tornDown_ = false;
  // Guards the lanes and what they hold; held to queue, to take the next
  // command and to start a worker, never while a command runs. Never held
  // with mutex_.
  std::mutex commandMutex_;
  Held ownHeld_;                                        // the bridge's own commands but "load"
  Held pluginHeld_;                                     // loads and commands to plug-ins
  CommandLane commands_{kMaxCommandThreads, ownHeld_};  // the bridge's own commands but "load"
  CommandLane loads_{kMaxLoadThreads, pluginHeld_};
  // Commands to one plug-in, by instance id; a lane exists while it has a worker.
  std::map<std::uint32_t, CommandLane> instanceLanes_;
  bool commandsClosed_ = false;  // after teardown: waiting commands were dropped, no more start
  // Whether the expiry thread runs; it waits on expiryWake_ with commandMutex_
  // until the first deadline of a waiting command, a new command or teardown.
  bool expiring_ = false;
  std::optional<std::chrono::steady_clock::time_point> expiryAt_;  // when it wakes next, while it sleeps
  std::condition_variable expiryWake_;
};

// The listener's handler: runs one session on the connection's thread.
void runSession(const std::shared_ptr<Broker>& broker, std::shared_ptr<WsConnection> connection);

}  // namespace kelp::bridge
