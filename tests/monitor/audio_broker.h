#pragma once
// A real broker for the audio tests, started with the audio environment the
// test chose (a JACK server's name, an ALSA configuration), and one client
// session on it; and the ALSA null PCM that gives such a broker a second
// device.

// Relative, for the benchmarks too.
#include "../broker/bridge_client.h"
#include "../broker/broker_process.h"

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace kelp::bridge::testing {

inline constexpr const char* kSystemAlsaConfig = "/usr/share/alsa/alsa.conf";
inline constexpr const char* kNullPcm = "kelp_test_null";

// The system's ALSA configuration plus a file of the test's own that declares
// a null PCM; the hint is what makes ALSA, and so PortAudio, list it.
inline std::string alsaConfigWithNullPcm(const TempDir& dir) {
  const std::string file = dir / "asound-test.conf";
  std::ofstream(file) << "pcm." << kNullPcm << " { type null; hint { show on description \"KELP test null\" } }\n";
  return std::string(kSystemAlsaConfig) + ":" + file;
}

class AudioBroker {
 public:
  // env on top of ours; the cache goes into dir.
  AudioBroker(const TempDir& dir, std::map<std::string, std::optional<std::string>> env)
      : broker_({"--dev", "--scan-paths-only"}, withDefaults(dir, std::move(env))) {
    port_ = announcedPort(broker_.firstLine());
    broker_.drainStderr();
    if (port_ < 0) {
      error_ = "the bridge announced no port";
    } else if (!client_.connect(port_, error_)) {
      error_ = "no connection to the bridge: " + error_;
    } else if (!client_.hello()) {
      error_ = "the bridge refused the hello";
    } else {
      ready_ = true;
    }
  }
  AudioBroker(const AudioBroker&) = delete;
  AudioBroker& operator=(const AudioBroker&) = delete;
  // A bridge killed with its JACK client open costs the server seconds to
  // notice, so it is asked to end as a launcher would.
  ~AudioBroker() {
    try {
      if (!finished_) finish();
    } catch (...) {}  // the goodbye is a courtesy; BrokerProcess kills what is left
  }

  // Whether the session is open; else why not.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The reply to command; null when none came.
  Json call(Json command) { return client_.call(std::move(command)); }

  // Another session on the same bridge, as another page would open:
  // connected and past its hello, else false with error set.
  bool connectAnother(BridgeClient& client, std::string& error) const {
    if (!client.connect(port_, error)) return false;
    if (client.hello()) return true;
    error = "the bridge refused the hello";
    return false;
  }

  // Ends the session and closes the bridge's standard input, as a launcher
  // does; the exit status, or nothing when it outran limit.
  std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    finished_ = true;
    client_.close();
    broker_.closeStdin();
    return broker_.wait(limit);
  }

 private:
  static std::map<std::string, std::optional<std::string>> withDefaults(
      const TempDir& dir, std::map<std::string, std::optional<std::string>> env) {
    env["KELP_BRIDGE_CACHE_DIR"] = dir / "cache";
    env["KELP_BRIDGE_TOKEN"] = kTestToken;
    env["DISPLAY"] = std::nullopt;
    // A test without a server of its own must not have libjack start one.
    env["JACK_NO_START_SERVER"] = "1";
    return env;
  }

  BrokerProcess broker_;
  int port_ = -1;
  BridgeClient client_;
  bool ready_ = false;
  std::string error_;
  bool finished_ = false;
};

}  // namespace kelp::bridge::testing
