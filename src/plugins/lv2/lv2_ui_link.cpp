/*
 * Carries atoms between an editor and a plug-in's atom ports by copying each one through a staging
 * buffer sized to its ring's largest message. Towards the plug-in, sendToPlugin queues a message
 * and deliverToPlugin appends it to the port's sequence, holding on to one that does not fit yet.
 * Back again, collectFromPlugin walks the output sequences after the block has run and
 * receiveFromPlugin hands the queued atoms to a callback.
 */
#include "plugins/lv2/lv2_ui_link.h"

#include "plugins/lv2/lv2_events.h"

#include <lv2/atom/util.h>

#include <cstring>

namespace kelp::bridge {

namespace {

// Words of 8 bytes for the ring's largest message, so that an atom copied
// behind the 8-byte header stays aligned.
size_t wordsFor(const Lv2MessageRing& ring) { return (ring.maxMessage() + 7) / 8; }

}  // namespace

// The buffers take their sizes from the rings, so the rings must stay declared before them in the
// class.
Lv2UiLink::Lv2UiLink()
    : fromUi_(wordsFor(toPlugin_)),
      inbound_(wordsFor(toPlugin_)),
      outbound_(wordsFor(toUi_)),
      toEditor_(wordsFor(toUi_)) {}

void Lv2UiLink::sendToPlugin(const Lv2Ports& ports, uint32_t port, const LV2_Atom* atom) {
  const Lv2Port* p = ports.port(port);
  if (!p || p->kind != Lv2Port::Kind::AtomIn) return;
  LV2_Atom header;  // the UI's buffer may not be aligned
  std::memcpy(&header, atom, sizeof header);
  // Summed in 64 bits so that a huge atom size cannot wrap past the check below; a 3-byte body
  // gives 8 + 8 + 3 = 19.
  const uint64_t bytes = 8 + sizeof(LV2_Atom) + uint64_t{header.size};
  auto* staged = reinterpret_cast<uint8_t*>(fromUi_.data());
  if (bytes <= toPlugin_.maxMessage()) {
    std::memcpy(staged, &port, sizeof port);
    std::memcpy(staged + 8, atom, sizeof(LV2_Atom) + header.size);
    if (toPlugin_.write(staged, static_cast<uint32_t>(bytes))) return;
  }
  droppedToPlugin_.fetch_add(1, std::memory_order_relaxed);
}

void Lv2UiLink::receiveFromPlugin(const std::function<void(uint32_t, const LV2_Atom*)>& each) {
  auto* message = reinterpret_cast<uint8_t*>(toEditor_.data());
  uint32_t size = 0;
  while (toUi_.read(message, size)) {
    if (size < 8 + sizeof(LV2_Atom)) continue;
    const auto* atom = reinterpret_cast<const LV2_Atom*>(message + 8);
    // The check above keeps this subtraction from going below zero.
    if (atom->size > size - 8 - sizeof(LV2_Atom)) continue;
    uint32_t port = 0;
    std::memcpy(&port, message, sizeof port);
    // The atom lies in toEditor_, which the next read overwrites, so the callback must copy what
    // it keeps.
    each(port, atom);
  }
}

void Lv2UiLink::deliverToPlugin(Lv2Ports& ports) {
  for (;;) {
    if (!inboundWaiting_) {
      uint32_t size = 0;
      if (!toPlugin_.read(inbound_.data(), size)) return;
      // The port must be copied out first, as setting the time overwrites these 8 bytes.
      std::memcpy(&inboundPort_, inbound_.data(), sizeof inboundPort_);
      // The header becomes the event's time: frame 0.
      reinterpret_cast<LV2_Atom_Event*>(inbound_.data())->time.frames = 0;
      inboundWaiting_ = true;
    }
    const auto* event = reinterpret_cast<const LV2_Atom_Event*>(inbound_.data());
    const Lv2Port* port = ports.port(inboundPort_);
    const uint32_t capacity = port ? lv2SequenceCapacity(port->atomBytes) : 0;
    // A 3-byte body needs 8 + pad(16 + 3) = 32 bytes, even in an empty sequence.
    const uint64_t needed =
        sizeof(LV2_Atom_Sequence_Body) + lv2_atom_pad_size(sizeof(LV2_Atom_Event) + event->body.size);
    if (!port || port->kind != Lv2Port::Kind::AtomIn || needed > capacity) {
      // Never fits: waiting would hold up every later message.
      inboundWaiting_ = false;
      droppedToPlugin_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // inboundWaiting_ stays true, so the next call retries this message before reading another and
    // order holds, even across ports.
    if (!lv2_atom_sequence_append_event(ports.sequence(inboundPort_), capacity, event)) return;  // next block
    inboundWaiting_ = false;
  }
}

void Lv2UiLink::collectFromPlugin(Lv2Ports& ports, LV2_URID sequenceType) {
  if (!listening_.load(std::memory_order_acquire)) return;
  auto* staged = reinterpret_cast<uint8_t*>(outbound_.data());
  for (const Lv2Port& p : ports.ports()) {
    if (p.kind != Lv2Port::Kind::AtomOut) continue;
    forEachLv2Event(*ports.sequence(p.index), p.atomBytes, sequenceType, [&](const LV2_Atom_Event& ev) {
      const uint64_t bytes = 8 + sizeof(LV2_Atom) + uint64_t{ev.body.size};
      // Must come before the copy, since outbound_ holds no more than the ring's largest message.
      if (bytes > toUi_.maxMessage()) {
        droppedToUi_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::memcpy(staged, &p.index, sizeof p.index);
      std::memcpy(staged + 8, &ev.body, sizeof(LV2_Atom) + ev.body.size);
      if (!toUi_.write(staged, static_cast<uint32_t>(bytes))) droppedToUi_.fetch_add(1, std::memory_order_relaxed);
    });
  }
}

}  // namespace kelp::bridge
