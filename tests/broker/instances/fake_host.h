#pragma once

// A scripted stand-in for a host child (fake_host.py) and a recorder of what
// a child link hands to its callbacks, for the tests of the instances folder.

#include "broker/instances/child_link.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

// The command line of a fake host started in mode (see fake_host.py).
inline std::vector<std::string> fakeHost(const std::string& mode) {
  return {"/usr/bin/python3", KELP_SOURCE_DIR "/tests/broker/instances/fake_host.py", mode};
}

// Everything the link hands to its callbacks, with waits that have deadlines.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> audio;
  std::vector<Json> events;
  std::vector<std::size_t> audioBeforeEvent;  // per event: frames delivered before it
  std::vector<bool> repliedBeforeEvent;       // per event: what the link's replied() said in onEvent
  std::vector<std::string> exits;
  std::size_t audioAtExit = 0;  // frames delivered before onExit

  void attach(ChildLink& link) {
    link.onAudio = [this](const std::vector<std::uint8_t>& bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      audio.push_back(bytes);
      changed.notify_all();
    };
    link.onEvent = [this, &link](const Json& event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      audioBeforeEvent.push_back(audio.size());
      repliedBeforeEvent.push_back(link.replied());
      changed.notify_all();
    };
    link.onExit = [this](const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex);
      exits.push_back(reason);
      audioAtExit = audio.size();
      changed.notify_all();
    };
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

}  // namespace kelp::bridge::testing
