#include "formats/audio_frame.h"

#include "formats/little_endian.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace kelp::bridge {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'B', '1'};
static_assert(offsetof(NoteEvent, offset) == 0 && offsetof(NoteEvent, type) == 4 && offsetof(NoteEvent, channel) == 5 &&
              offsetof(NoteEvent, note) == 6 && offsetof(NoteEvent, velocity) == 7);
constexpr uint16_t kVersion = 1;

// |sample| <= 1e6 and not NaN, tested on the bit pattern: with the sign bit
// cleared, IEEE floats order like their bits, and NaNs and infinities lie
// above every finite value. 1e6 is exactly representable.
constexpr uint32_t kMagnitudeMask = 0x7fffffffu;
constexpr uint32_t kLimitBits = std::bit_cast<uint32_t>(1000000.0f);
static_assert(kLimitBits == 0x49742400u);

// Samples are copied and checked in one pass, with the range test done on
// whole vectors (GCC and clang vector extensions, which lower to SSE2 here
// and to whatever the target offers elsewhere) so that the check costs
// little beyond the copy itself. Four independent lanes keep the loads busy.
using Lanes = int32_t __attribute__((vector_size(16)));
constexpr size_t kLaneFloats = sizeof(Lanes) / 4;
constexpr size_t kStride = 4 * kLaneFloats;

bool outOfRange(uint32_t bits) { return (bits & kMagnitudeMask) > kLimitBits; }

// Copies n floats from src (any alignment) to dst; false when one of them is
// NaN or beyond +-1e6. dst is fully written either way.
bool copyChecked(float* dst, const uint8_t* src, size_t n) {
  const Lanes mask = Lanes{} + static_cast<int32_t>(kMagnitudeMask);
  const Lanes limit = Lanes{} + static_cast<int32_t>(kLimitBits);
  Lanes bad0 = {}, bad1 = {}, bad2 = {}, bad3 = {};
  size_t i = 0;
  for (; i + kStride <= n; i += kStride) {
    Lanes v0, v1, v2, v3;
    std::memcpy(&v0, src + 4 * i, sizeof v0);
    std::memcpy(&v1, src + 4 * (i + kLaneFloats), sizeof v1);
    std::memcpy(&v2, src + 4 * (i + 2 * kLaneFloats), sizeof v2);
    std::memcpy(&v3, src + 4 * (i + 3 * kLaneFloats), sizeof v3);
    // With the sign cleared every value is a non-negative int32, so the
    // signed comparison orders them exactly.
    bad0 |= (v0 & mask) > limit;
    bad1 |= (v1 & mask) > limit;
    bad2 |= (v2 & mask) > limit;
    bad3 |= (v3 & mask) > limit;
    std::memcpy(dst + i, &v0, sizeof v0);
    std::memcpy(dst + i + kLaneFloats, &v1, sizeof v1);
    std::memcpy(dst + i + 2 * kLaneFloats, &v2, sizeof v2);
    std::memcpy(dst + i + 3 * kLaneFloats, &v3, sizeof v3);
  }
  const Lanes bad = bad0 | bad1 | bad2 | bad3;
  uint32_t any = 0;
  for (size_t k = 0; k < kLaneFloats; ++k) any |= static_cast<uint32_t>(bad[k]);
  for (; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, src + 4 * i, 4);
    any |= static_cast<uint32_t>(outOfRange(bits));
    std::memcpy(dst + i, &bits, 4);
  }
  return any == 0;
}

bool fail(std::string& error, const char* text) {
  error = text;
  return false;
}

}  // namespace

size_t encodedFrameSize(const AudioFrame& f) {
  return kFrameHeaderBytes + 4 * static_cast<size_t>(f.channels) * f.frames + kEventWireBytes * f.events.size();
}

void appendFrame(const AudioFrame& f, std::vector<uint8_t>& out) {
  out.reserve(out.size() + encodedFrameSize(f));

  uint8_t header[kFrameHeaderBytes];
  std::memcpy(header, kMagic, 4);
  le::store16(header + 4, kVersion);
  le::store16(header + 6, f.kind);
  le::store32(header + 8, f.instanceId);
  le::store32(header + 12, f.seq);
  le::store16(header + 16, f.channels);
  uint16_t flags = static_cast<uint16_t>(f.flags & ~kFrameHasEvents);
  if (!f.events.empty()) flags |= kFrameHasEvents;
  le::store16(header + 18, flags);
  le::store32(header + 20, f.frames);
  le::store64(header + 24, static_cast<uint64_t>(f.samplePosition));
  le::store32(header + 32, static_cast<uint32_t>(f.events.size()));
  le::store32(header + 36, f.reason);
  out.insert(out.end(), header, header + kFrameHeaderBytes);

  // Samples go out as they are in memory: the wire format is little-endian
  // float, the native layout of the machines the bridge runs on.
  static_assert(std::endian::native == std::endian::little);
  const size_t wanted = static_cast<size_t>(f.channels) * f.frames;
  const size_t have = std::min(wanted, f.samples.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(f.samples.data());
  out.insert(out.end(), bytes, bytes + 4 * have);
  if (have < wanted) out.resize(out.size() + 4 * (wanted - have), 0);

  // NoteEvent is laid out exactly as on the wire (see the header), so on a
  // little-endian machine the events go out in one block too.
  const auto* events = reinterpret_cast<const uint8_t*>(f.events.data());
  out.insert(out.end(), events, events + sizeof(NoteEvent) * f.events.size());
}

std::vector<uint8_t> encodeFrame(const AudioFrame& f) {
  std::vector<uint8_t> out;
  appendFrame(f, out);
  return out;
}

bool decodeFrameInto(const uint8_t* data, size_t length, AudioFrame& out, std::string& error) {
  if (length < kFrameHeaderBytes) return fail(error, "audio frame shorter than its header");
  if (std::memcmp(data, kMagic, 4) != 0) return fail(error, "audio frame has the wrong magic");
  if (le::load16(data + 4) != kVersion) return fail(error, "audio frame protocol version is not supported");

  out.kind = le::load16(data + 6);
  if (out.kind < kFrameProcess || out.kind > kFrameError) return fail(error, "unknown audio frame kind");
  out.instanceId = le::load32(data + 8);
  out.seq = le::load32(data + 12);
  out.channels = le::load16(data + 16);
  out.flags = le::load16(data + 18);
  out.frames = le::load32(data + 20);
  out.samplePosition = static_cast<int64_t>(le::load64(data + 24));
  const uint32_t eventCount = le::load32(data + 32);
  out.reason = le::load32(data + 36);

  if (eventCount > kMaxFrameEvents || out.frames > kMaxFrameBlock || out.channels < 1 ||
      out.channels > kMaxFrameChannels) {
    return fail(error, "audio frame exceeds the channel, block or event limits");
  }
  if (eventCount != 0 && (out.flags & kFrameHasEvents) == 0) {
    return fail(error, "audio frame lists events without the events flag");
  }
  // The limits above keep this far from overflow (at most about 2 MiB).
  const size_t sampleCount = static_cast<size_t>(out.channels) * out.frames;
  if (length != kFrameHeaderBytes + 4 * sampleCount + kEventWireBytes * eventCount) {
    return fail(error, "audio frame length does not match its header");
  }

  const uint8_t* ev = data + kFrameHeaderBytes + 4 * sampleCount;
  out.events.resize(eventCount);
  for (uint32_t i = 0; i < eventCount; ++i, ev += kEventWireBytes) {
    NoteEvent& e = out.events[i];
    e.offset = le::load32(ev);
    e.type = ev[4];
    e.channel = ev[5];
    e.note = ev[6];
    e.velocity = ev[7];
    const bool offsetOk = out.frames == 0 ? e.offset == 0 : e.offset < out.frames;
    // A code no kind has is refused like a field out of range: the host
    // must never guess what an event it does not know means.
    const EventKind* kind = findEventKind(e.type);
    if (!kind || !kind->valid(e) || !offsetOk) {
      return fail(error, "audio frame has an invalid MIDI event");
    }
  }

  // A vector of the right size is reused as it is; otherwise resizing
  // zero-fills it first, which costs less than staging the copy elsewhere.
  out.samples.resize(sampleCount);
  if (!copyChecked(out.samples.data(), data + kFrameHeaderBytes, sampleCount)) {
    return fail(error, "audio frame contains a non-finite sample");
  }
  return true;
}

std::optional<AudioFrame> decodeFrame(const uint8_t* data, size_t length, std::string& error) {
  AudioFrame frame;
  if (!decodeFrameInto(data, length, frame, error)) return std::nullopt;
  return frame;
}

std::optional<FrameRoute> peekFrameRoute(const uint8_t* data, size_t length) {
  if (length < kFrameHeaderBytes) return std::nullopt;
  return FrameRoute{le::load32(data + 8), le::load32(data + 12)};
}

AudioFrame errorFrame(uint32_t instanceId, uint32_t seq, uint32_t reason) {
  AudioFrame f;
  f.reason = reason;
  f.kind = kFrameError;
  f.instanceId = instanceId;
  f.seq = seq;
  f.channels = 1;
  return f;
}

}  // namespace kelp::bridge
