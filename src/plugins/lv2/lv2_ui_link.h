#pragma once

#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_worker.h"

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelp::bridge {

// The atom messages between an LV2 plug-in's editor and the plug-in, each
// way through a ring sized once: a UI's writes wait in one for the next
// block, the plug-in's output events in the other for the editor's next
// idle tick (a meter may send some every block, the idle tick comes about
// every 30 ms). Each message in a ring is an 8-byte header (the port index,
// then padding, so that the atom stays 8-byte aligned) and then the atom.
// The UI's side runs on the main thread, the plug-in's on the audio thread
// (or the main thread under the plug-in lock); neither allocates nor locks.
class Lv2UiLink {
 public:
  // Twice the default atom buffer, so that the largest message a port takes
  // leaves room for more.
  static constexpr uint32_t kToPluginBytes = 2 * Lv2Ports::kDefaultAtomBytes;
  static constexpr uint32_t kToUiBytes = 1u << 18;

  Lv2UiLink();
  Lv2UiLink(const Lv2UiLink&) = delete;
  Lv2UiLink& operator=(const Lv2UiLink&) = delete;

  // The UI's message for an atom input, waiting for the next block however
  // long that takes; one for no atom input is ignored, one the ring cannot
  // take is dropped and counted. The editor's callbacks, on the main thread.
  void sendToPlugin(const Lv2Ports& ports, uint32_t port, const LV2_Atom* atom);
  // Each message the plug-in sent since the last call, in order. The
  // editor's idle timer, on the main thread.
  void receiveFromPlugin(const std::function<void(uint32_t port, const LV2_Atom* atom)>& each);

  // The UI's messages into their ports' input sequences, at frame 0, after
  // the sequences were emptied for the block. A message that finds its
  // sequence full waits for the next block; one that could never fit is
  // dropped and counted, so that it does not hold up the rest.
  void deliverToPlugin(Lv2Ports& ports);
  // Every event of every atom output into the UI's ring, while an editor
  // listens; the ones it cannot take are dropped and counted. After run().
  void collectFromPlugin(Lv2Ports& ports, LV2_URID sequenceType);

  // Whether an editor listens: while none does the plug-in's events are not
  // kept for a later one. Main thread.
  void setListening(bool listening) { listening_.store(listening, std::memory_order_release); }

  // Messages dropped so far: a UI's that found its ring full or that can
  // never fit its port's buffer, and the plug-in's that found the UI's ring
  // full. Any thread.
  uint64_t droppedToPlugin() const { return droppedToPlugin_.load(std::memory_order_relaxed); }
  uint64_t droppedToUi() const { return droppedToUi_.load(std::memory_order_relaxed); }

 private:
  Lv2MessageRing toPlugin_{kToPluginBytes};
  Lv2MessageRing toUi_{kToUiBytes};
  std::vector<uint64_t> fromUi_;   // main thread: the message being queued
  std::vector<uint64_t> inbound_;  // audio thread: the message taken from toPlugin_, maybe waiting
  bool inboundWaiting_ = false;    // audio thread: inbound_ holds a message a full sequence left
  uint32_t inboundPort_ = 0;
  std::vector<uint64_t> outbound_;      // audio thread: the event being queued for the UI
  std::vector<uint64_t> toEditor_;      // main thread: the message taken from toUi_
  std::atomic<bool> listening_{false};  // an editor is open: the plug-in's events are queued for it
  std::atomic<uint64_t> droppedToPlugin_{0}, droppedToUi_{0};
};

}  // namespace kelp::bridge
