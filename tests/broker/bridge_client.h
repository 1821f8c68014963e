#pragma once

// Test helper: a bridge client over the transport's own WsClient that says
// hello and matches replies to requests, keeping the events seen meanwhile.

#include "broker_process.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "net/ws_client.h"

#include <regex>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

inline constexpr const char* kDevOrigin = "http://localhost:5173";
inline constexpr const char* kTestToken = "test-token-0123456789";

// Port from a "listening" announcement line, or -1.
inline int announcedPort(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"re("port":([0-9]+))re");
  return std::regex_search(line, m, re) ? std::stoi(m[1]) : -1;
}

class BridgeClient {
 public:
  bool connect(int port, std::string& error) { return ws_.connect(port, kDevOrigin, kSubprotocol, error); }

  bool sendText(const std::string& text) { return ws_.sendText(text); }
  bool sendBinary(const std::vector<std::uint8_t>& bytes) { return ws_.sendBinary(bytes); }

  // The next message as text ("" with binary set for audio); false when closed.
  bool next(std::string& text, std::vector<std::uint8_t>* binary = nullptr) {
    bool isBinary = false;
    std::vector<std::uint8_t> payload;
    if (!ws_.receive(isBinary, payload)) return false;
    if (isBinary) {
      text.clear();
      if (binary) *binary = payload;
    } else {
      text.assign(payload.begin(), payload.end());
    }
    return true;
  }

  Json nextJson() {
    std::string text;
    Json j;
    std::string error;
    if (!next(text) || !parseJsonText(text, j, error)) return nullptr;
    return j;
  }

  bool hello(const std::string& token = kTestToken) {
    sendText(toJsonText({{"type", "hello"}, {"protocol", 1}, {"token", token}}));
    const Json reply = nextJson();
    return reply.is_object() && reply.value("ok", false);
  }

  // Sends command with "id" set and returns the reply with that id; events
  // that arrive first are appended to events.
  Json call(Json command, std::vector<Json>* events = nullptr) {
    const int id = ++lastId_;
    command["id"] = id;
    sendText(toJsonText(command));
    for (;;) {
      Json m = nextJson();
      if (m.is_null()) return m;
      if (m.value("type", "") == "reply" && m.value("id", 0) == id) return m;
      if (events && m.value("type", "") == "event") events->push_back(m);
    }
  }

 private:
  WsClient ws_;
  int lastId_ = 0;
};

// The real broker on a system-chosen port, with the dev origins, our token and
// a cache folder of the test's own.
class RunningBroker {
 public:
  RunningBroker(const std::string& cacheDir, const std::vector<std::string>& extraArgs)
      : process_(args(extraArgs), {{"KELP_BRIDGE_CACHE_DIR", cacheDir}, {"KELP_BRIDGE_TOKEN", kTestToken}}) {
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

  // A connected client that has said hello; check ok() before use.
  bool connect(BridgeClient& client) {
    std::string error;
    return client.connect(port_, error) && client.hello();
  }

 private:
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
