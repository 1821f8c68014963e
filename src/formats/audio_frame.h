#pragma once

#include "formats/event_kinds.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// Frame kinds.
inline constexpr uint16_t kFrameProcess = 1;    // client to host: process this block
inline constexpr uint16_t kFrameProcessed = 2;  // host to client: the processed block
inline constexpr uint16_t kFrameError = 3;      // this block will not come back; no audio

// Why a block was answered with an error frame, in the error frame's last
// header word (bytes 36..39, 0 in every other frame; a client that predates
// the word reads it as reserved and ignores it).
inline constexpr uint32_t kBlockNoReason = 0;         // none given
inline constexpr uint32_t kBlockRefused = 1;          // the plug-in's host refused it: a processError follows
inline constexpr uint32_t kBlockUnknownInstance = 2;  // no plug-in of this connection has the instanceId
inline constexpr uint32_t kBlockStopped = 3;          // the plug-in's host had already ended
inline constexpr uint32_t kBlockQueueFull = 4;        // the plug-in's queue held all the audio it may
inline constexpr uint32_t kBlockHostDied = 5;         // the host ended with the block on its way

// Flag bits; other bits are carried through but mean nothing.
inline constexpr uint16_t kFrameHasEvents = 0x1;
inline constexpr uint16_t kFrameReset = 0x2;  // reset processing state before this block

// Limits a decoded frame never exceeds (the largest valid frame is a little
// over 2 MiB).
inline constexpr uint16_t kMaxFrameChannels = 8;
inline constexpr uint32_t kMaxFrameBlock = 65536;
inline constexpr uint32_t kMaxFrameEvents = 4096;

// Wire header: 40 bytes, little-endian. Samples (planar float32) follow at
// offset 40, then kEventWireBytes per event.
inline constexpr size_t kFrameHeaderBytes = 40;

// One event of a block, of one of the kinds in eventKinds(); the same 8-byte
// layout in memory and on the wire. The fields after type are a note
// message's, which every kind defined so far is.
struct NoteEvent {
  uint32_t offset = 0;   // sample index within the block
  uint8_t type = 0;      // the kind's code: kEventNoteOn, kEventNoteOff
  uint8_t channel = 0;   // 0..15
  uint8_t note = 0;      // 0..127
  uint8_t velocity = 0;  // 0..127

  bool operator==(const NoteEvent&) const = default;
};
static_assert(sizeof(NoteEvent) == 8);

// One block of planar 32-bit float audio for one instance, with its events.
struct AudioFrame {
  uint16_t kind = kFrameProcess;
  uint32_t instanceId = 0;  // the broker's instance id
  uint32_t seq = 0;         // the client's sequence number, echoed in replies
  uint16_t channels = 2;    // 1..8
  uint16_t flags = 0;
  uint32_t frames = 0;         // samples per channel, 0..65536
  int64_t samplePosition = 0;  // first sample on the client's timeline
  uint32_t reason = 0;         // an error frame's kBlock* reason; 0 otherwise
  std::vector<float> samples;  // channels x frames, channel after channel
  std::vector<NoteEvent> events;

  bool operator==(const AudioFrame&) const = default;
};

// Bytes encodeFrame writes for f: 40 + 4 x channels x frames + 8 x events.
size_t encodedFrameSize(const AudioFrame& f);

// The frame's bytes. Flag bit 0 is set exactly when there are events; the
// other bits are copied. Exactly channels x frames samples are written: a
// short `samples` is padded with silence, extra samples are left out, so the
// bytes always agree with their own header. No limits are enforced here; the
// receiver's decodeFrame enforces them.
std::vector<uint8_t> encodeFrame(const AudioFrame& f);

// encodeFrame, appended to out (for callers that put a header in front).
void appendFrame(const AudioFrame& f, std::vector<uint8_t>& out);

// Validates and decodes one whole frame of exactly `length` bytes. On failure
// returns nothing and sets error to one short lower-case phrase. Never reads
// outside [data, data + length).
std::optional<AudioFrame> decodeFrame(const uint8_t* data, size_t length, std::string& error);

// decodeFrame into an existing frame, reusing its vectors' storage (the host
// decodes every block into the same frame and processes it in place). On
// false `out` holds no meaningful frame.
bool decodeFrameInto(const uint8_t* data, size_t length, AudioFrame& out, std::string& error);

// The two header fields a relay needs to route a frame, read without
// validating anything else.
struct FrameRoute {
  uint32_t instanceId = 0;
  uint32_t seq = 0;
};

// Reads instanceId (bytes 8..11) and seq (bytes 12..15); nothing when the
// input is shorter than a frame header.
std::optional<FrameRoute> peekFrameRoute(const uint8_t* data, size_t length);

// The reply for a block that will not come back: kind 3, the block's
// instanceId and seq, 1 channel, 0 frames, no flags, position, samples or
// events, and the kBlock* reason why.
AudioFrame errorFrame(uint32_t instanceId, uint32_t seq, uint32_t reason);

}  // namespace kelp::bridge
