#pragma once

#include <shared_mutex>

namespace kelp {

// PortAudio kept initialised while this lives. The first hold of the process
// (or the first after shutDownAudio) initialises it; later ones share that
// initialisation, so a listing never re-initialises under a running stream.
// PortAudio 19.6 enumerates its devices in Pa_Initialize only: the list is
// the one of the first hold.
class PortAudioHold {
 public:
  PortAudioHold();
  PortAudioHold(const PortAudioHold&) = delete;
  PortAudioHold& operator=(const PortAudioHold&) = delete;

  // Whether Pa_Initialize succeeded; nothing else may be called when not.
  bool ready() const { return ready_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool ready_ = false;
};

// For a stream PortAudio can no longer stop: under JACK, once the server went
// away, stopping or closing a stream waits ten minutes for the server's
// process thread, which is gone. Such a stream is left open, and PortAudio is
// then left initialised at shutdown (terminating it closes every open
// stream). Called while holding a PortAudioHold; any thread.
void leavePortAudioAtShutdown();

// The name PortAudio's JACK client has while PortAudio is initialised.
inline constexpr const char* kJackClientName = "kelp-bridge";

}  // namespace kelp
