#include "monitor/portaudio_system.h"

#include "monitor/audio_system.h"

#include <pa_jack.h>
#include <portaudio.h>

#include <atomic>
#include <mutex>

namespace kelp {
namespace {

// Held shared by every PortAudioHold and exclusively to initialise or
// terminate, so PortAudio is never torn down under a listing or a stream.
std::shared_mutex& lifetime() {
  static std::shared_mutex mutex;
  return mutex;
}

// Whether Pa_Initialize has run and succeeded; written only under the
// exclusive lock of lifetime(), read under either.
bool initialised = false;

// Set once a stream was left open; PortAudio then stays as it is.
std::atomic<bool> leaveAtShutdown{false};

}  // namespace

PortAudioHold::PortAudioHold() : lock_(lifetime()) {
  if (!initialised) {
    lock_.unlock();
    {
      std::unique_lock<std::shared_mutex> exclusive(lifetime());
      // Another thread may have initialised between the two locks.
      if (!initialised) {
        // Read at initialisation only; a name of our own shows whose client
        // it is in the server's list, instead of "PortAudio".
        PaJack_SetClientName(kJackClientName);
        initialised = Pa_Initialize() == paNoError;
      }
    }
    lock_.lock();
  }
  // A shutDownAudio between the two locks leaves it uninitialised: this hold
  // is then not ready, and the caller answers as with no audio layer.
  ready_ = initialised;
}

void leavePortAudioAtShutdown() { leaveAtShutdown.store(true); }

void shutDownAudio() {
  std::unique_lock<std::shared_mutex> exclusive(lifetime());
  if (!initialised || leaveAtShutdown.load()) return;
  Pa_Terminate();
  initialised = false;
}

}  // namespace kelp
