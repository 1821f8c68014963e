#pragma once

// Test helper: a bridge client over the transport's own WsClient, and the
// real broker for it to talk to.

#include "broker_process.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "net/ws_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

inline constexpr const char* kDevOrigin = "http://localhost:5173";
inline constexpr const char* kTestToken = "test-token-0123456789";
// How long a client waits for what it is asked for, unless told otherwise.
inline constexpr std::chrono::milliseconds kClientWait{20000};

// Port from a "listening" announcement line, or -1.
inline int announcedPort(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"re("port":([0-9]+))re");
  return std::regex_search(line, m, re) ? std::stoi(m[1]) : -1;
}

// A client of the bridge for tests and benchmarks. Every message it reads is
// filed in arrival order, and each call takes what it asks for: the next
// message of any kind, the reply to a request, the next audio frame; events
// are also kept in a history that is never taken from. Every wait has a
// deadline. It reads only while a call waits, on the caller's thread: one
// thread uses it at a time, as its WsClient wants.
class BridgeClient {
 public:
  BridgeClient() = default;
  // As close(), but what close() throws stays here: the goodbye is a
  // courtesy, and the WebSocket client's own destructor closes the socket.
  ~BridgeClient() {
    try {
      close();
    } catch (...) {}
  }
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // The WebSocket connection alone, as a page of origin would open it; no
  // hello is sent.
  bool connect(int port, std::string& error, const std::string& origin = kDevOrigin) {
    if (!ws_.connect(port, origin, kSubprotocol, error)) return false;
    connected_ = true;
    closed_ = false;
    return true;
  }

  // Says hello with token; true when the bridge accepted it.
  bool hello(const std::string& token = kTestToken, std::chrono::milliseconds limit = kClientWait) {
    sendText(toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"token", token}}));
    const Json reply = nextJson(limit);
    return reply.is_object() && reply.value("ok", false);
  }

  // Says hello with a launcher's hand-off code instead of a token; true
  // when the bridge accepted it.
  bool helloWithCode(const std::string& code, std::chrono::milliseconds limit = kClientWait) {
    sendText(toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"code", code}}));
    const Json reply = nextJson(limit);
    return reply.is_object() && reply.value("ok", false);
  }

  bool sendText(const std::string& text) { return ws_.sendText(text); }
  bool sendBinary(const std::vector<std::uint8_t>& bytes) { return ws_.sendBinary(bytes); }
  bool sendFrame(const AudioFrame& frame) { return sendBinary(encodeFrame(frame)); }

  // Sends command with a fresh integer "id" in place of any it had; the id.
  int send(Json command) {
    const int id = ++lastId_;
    command["id"] = id;
    sendText(toJsonText(command));
    return id;
  }

  // The oldest message not yet taken, of any kind: its text, or "" with
  // binary (when given) set for audio. False when none came within limit.
  bool next(std::string& text, std::vector<std::uint8_t>* binary = nullptr,
            std::chrono::milliseconds limit = kClientWait) {
    std::optional<Message> m = take([](const Message&) { return true; }, limit);
    if (!m) return false;
    if (m->binary) {
      text.clear();
      if (binary) *binary = std::move(m->bytes);
    } else {
      text.assign(m->bytes.begin(), m->bytes.end());
    }
    return true;
  }

  // next() as JSON; null when nothing came, or it was audio or no JSON.
  Json nextJson(std::chrono::milliseconds limit = kClientWait) {
    std::optional<Message> m = take([](const Message&) { return true; }, limit);
    return m ? m->json : Json();
  }

  // The reply to the request with this id; null when none came within limit.
  Json reply(int id, std::chrono::milliseconds limit = kClientWait) {
    std::optional<Message> m = takeReply(id, limit);
    return m ? m->json : Json();
  }

  // send() and reply(). With events, the events that arrived after the send
  // and before the reply are added to it, in order.
  Json call(Json command, std::chrono::milliseconds limit = kClientWait) {
    return call(std::move(command), nullptr, limit);
  }
  Json call(Json command, std::vector<Json>* events, std::chrono::milliseconds limit = kClientWait) {
    const std::size_t from = events_.size();
    std::optional<Message> m = takeReply(send(std::move(command)), limit);
    if (events) {
      const std::size_t to = m ? m->eventsBefore : events_.size();
      events->insert(events->end(), events_.begin() + static_cast<std::ptrdiff_t>(from),
                     events_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return m ? m->json : Json();
  }

  // The bytes of the oldest audio message not yet taken; false when none
  // came within limit.
  bool nextBinary(std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit = kClientWait) {
    std::optional<Message> m = take([](const Message& m) { return m.binary; }, limit);
    if (!m) return false;
    bytes.swap(m->bytes);
    spare_.swap(m->bytes);  // the caller's old buffer, for the next receive
    return true;
  }

  // nextBinary(), decoded; nothing when none came (or it does not decode,
  // which is said on standard error).
  std::optional<AudioFrame> nextFrame(std::chrono::milliseconds limit = kClientWait) {
    std::vector<std::uint8_t> bytes;
    if (!nextBinary(bytes, limit)) return std::nullopt;
    std::string error;
    std::optional<AudioFrame> frame = decodeFrame(bytes.data(), bytes.size(), error);
    if (!frame)
      std::fprintf(stderr, "[bridge client] an audio frame from the bridge does not decode: %s\n", error.c_str());
    return frame;
  }

  // The first event, in arrival order, for which pred holds; nothing when
  // there is none within limit.
  std::optional<Json> event(const std::function<bool(const Json&)>& pred,
                            std::chrono::milliseconds limit = kClientWait) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen)
        if (pred(events_[seen])) return events_[seen];
      if (!pull(deadline)) return std::nullopt;
    }
  }

  // Every event that has arrived so far, in order.
  std::vector<Json> events() {
    pullArrived();
    return events_;
  }

  // How many audio frames had arrived before the first event for which pred
  // holds; -1 when none has arrived so far.
  long framesBefore(const std::function<bool(const Json&)>& pred) {
    pullArrived();
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (pred(events_[i])) return static_cast<long>(framesAtEvent_[i]);
    return -1;
  }

  // Waits until the bridge has ended the connection; what came first is kept.
  bool waitClosed(std::chrono::milliseconds limit = kClientWait) {
    const auto deadline = Clock::now() + limit;
    while (pull(deadline)) {}
    return closed_;
  }

  // The bridge's close frame, once waitClosed (or any wait) has seen it: its
  // code, -1 before, and its reason.
  int closeCode() const { return ws_.closeCode(); }
  const std::string& closeReason() const { return ws_.closeReason(); }

  // Ends the connection with a close frame and waits (at most limit) for the
  // bridge's answer before closing the socket. Does nothing once done.
  void close(std::chrono::milliseconds limit = kClientWait) {
    if (!connected_) return;
    connected_ = false;
    if (!closed_) {
      const std::uint8_t normal[2] = {0x03, 0xE8};  // 1000
      ws_.sendFrame(Opcode::Close, normal, sizeof normal);
      waitClosed(limit);
    }
    ws_.close();
  }

 private:
  // NOLINTNEXTLINE(bugprone-exception-escape): only Json's noexcept default constructor, whose throw is unreachable
  struct Message {
    bool binary = false;
    std::vector<std::uint8_t> bytes;
    Json json;                     // the text parsed; null for audio and for text that is no JSON
    std::size_t eventsBefore = 0;  // events that had arrived before this message
  };

  static bool isEvent(const Json& j) { return j.is_object() && j.value("type", "") == "event"; }

  // Reads one message into the inbox, waiting until deadline; false when
  // none came (the time ran out, or the connection is over).
  bool pull(Clock::time_point deadline) {
    if (closed_) return false;
    Message m;
    m.bytes.swap(spare_);  // the client's receive buffer trades it for the one it filled
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const WsClient::Received got = ws_.receiveFor(m.binary, m.bytes, std::max(left, std::chrono::milliseconds(0)));
    if (got == WsClient::Received::TimedOut) return false;
    if (got == WsClient::Received::Closed) {
      closed_ = true;
      return false;
    }
    m.eventsBefore = events_.size();
    if (m.binary) {
      ++framesSeen_;
    } else {
      std::string error;
      if (!parseJsonText(std::string(m.bytes.begin(), m.bytes.end()), m.json, error)) m.json = Json();
      if (isEvent(m.json)) {
        events_.push_back(m.json);
        framesAtEvent_.push_back(framesSeen_);
      }
    }
    inbox_.push_back(std::move(m));
    return true;
  }

  // Files whatever has already arrived, without waiting for more.
  void pullArrived() {
    while (pull(Clock::now())) {}
  }

  // The oldest filed message for which wanted holds, reading on until one
  // comes or the limit passes; it leaves the inbox.
  template <class Wanted>
  std::optional<Message> take(Wanted wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t i = 0;; ++i) {
      if (i == inbox_.size() && !pull(deadline)) return std::nullopt;
      if (wanted(inbox_[i])) {
        Message m = std::move(inbox_[i]);
        inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
        return m;
      }
    }
  }

  std::optional<Message> takeReply(int id, std::chrono::milliseconds limit) {
    return take(
        [id](const Message& m) {
          if (!m.json.is_object() || m.json.value("type", "") != "reply") return false;
          const auto found = m.json.find("id");
          return found != m.json.end() && found->is_number_integer() && found->get<std::int64_t>() == id;
        },
        limit);
  }

  WsClient ws_;
  bool connected_ = false;  // connect() succeeded and close() has not run
  bool closed_ = false;     // the connection is over: nothing more will be read
  int lastId_ = 0;
  std::deque<Message> inbox_;               // filed and not yet taken, oldest first
  std::vector<Json> events_;                // every event, in arrival order; never taken
  std::vector<std::size_t> framesAtEvent_;  // audio frames that had arrived before each event
  std::size_t framesSeen_ = 0;
  // Storage handed back and forth with the WsClient, so that a stream of
  // audio through nextBinary() allocates nothing per frame.
  std::vector<std::uint8_t> spare_;
};

// The real broker on a system-chosen port, with the dev origins, our token and
// a cache folder of the test's own. It sees no display, whatever the machine
// running the tests has, so its hello says the same everywhere; the editor
// tests start theirs with a display of their own.
class RunningBroker {
 public:
  // env: further variables to set or unset; wrapper: as BrokerProcess's.
  RunningBroker(const std::string& cacheDir, const std::vector<std::string>& extraArgs,
                const std::map<std::string, std::optional<std::string>>& env = {},
                const std::vector<std::string>& wrapper = {})
      : process_(args(extraArgs), environment(cacheDir, env), BrokerProcess::Stdin::Blocking, wrapper) {
    announcement_ = process_.firstLine();
    port_ = announcedPort(announcement_);
    process_.drainStderr();
  }
  ~RunningBroker() { stop(); }

  int port() const { return port_; }
  const std::string& announcement() const { return announcement_; }
  BrokerProcess& process() { return process_; }

  // Closes standard input and returns the exit status.
  std::optional<int> stop() {
    if (stopped_) return status_;
    stopped_ = true;
    process_.closeStdin();
    status_ = process_.wait();
    return status_;
  }

  // Connects the client and says hello; true when the bridge accepted it.
  bool connect(BridgeClient& client) {
    std::string error;
    return client.connect(port_, error) && client.hello();
  }

 private:
  static std::map<std::string, std::optional<std::string>> environment(
      const std::string& cacheDir, const std::map<std::string, std::optional<std::string>>& extra) {
    std::map<std::string, std::optional<std::string>> env{{"KELP_BRIDGE_CACHE_DIR", cacheDir},
                                                          {"KELP_BRIDGE_TOKEN", kTestToken},
                                                          {"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }
  static std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> a{"--dev", "--scan-paths-only"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  BrokerProcess process_;
  std::string announcement_;
  int port_ = -1;
  bool stopped_ = false;
  std::optional<int> status_;
};

}  // namespace kelp::bridge::testing
