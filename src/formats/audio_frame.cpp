#include "formats/audio_frame.h"

#include "formats/little_endian.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelp::bridge {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'P', 'B', '1'};
constexpr uint16_t kVersion = 1;

// |sample| <= 1e6 and not NaN, tested on the bit pattern: with the sign bit
// cleared, IEEE floats order like their bits, and NaNs and infinities lie
// above every finite value. 1e6 is exactly representable.
constexpr uint32_t kMagnitudeMask = 0x7fffffffu;
constexpr uint32_t kLimitBits = std::bit_cast<uint32_t>(1000000.0f);
static_assert(kLimitBits == 0x49742400u);

// Samples are copied and checked a block at a time so the check reads data
// the copy just brought into L1. The fixed-length inner loop is one the
// compiler vectorises at -O2 as well as -O3.
constexpr size_t kCheckLanes = 16;
constexpr size_t kCopyBlock = 4096;  // floats

bool inRange(const float* p, size_t n) {
  size_t i = 0;
  uint32_t bad = 0;
  for (; i + kCheckLanes <= n; i += kCheckLanes) {
    uint32_t lanes = 0;
    for (size_t k = 0; k < kCheckLanes; ++k) {
      lanes |= static_cast<uint32_t>((std::bit_cast<uint32_t>(p[i + k]) & kMagnitudeMask) > kLimitBits);
    }
    bad |= lanes;
  }
  for (; i < n; ++i) {
    bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(p[i]) & kMagnitudeMask) > kLimitBits);
  }
  return bad == 0;
}

bool fail(std::string& error, const char* text) {
  error = text;
  return false;
}

}  // namespace

size_t encodedFrameSize(const AudioFrame& f) {
  return kFrameHeaderBytes + 4 * static_cast<size_t>(f.channels) * f.frames + 8 * f.events.size();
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
  le::store32(header + 36, 0);
  out.insert(out.end(), header, header + kFrameHeaderBytes);

  // Samples go out as they are in memory: the wire format is little-endian
  // float, the native layout of the machines the bridge runs on.
  static_assert(std::endian::native == std::endian::little);
  const size_t wanted = static_cast<size_t>(f.channels) * f.frames;
  const size_t have = std::min(wanted, f.samples.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(f.samples.data());
  out.insert(out.end(), bytes, bytes + 4 * have);
  if (have < wanted) out.resize(out.size() + 4 * (wanted - have), 0);

  for (const NoteEvent& e : f.events) {
    uint8_t b[8];
    le::store32(b, e.offset);
    b[4] = e.type;
    b[5] = e.channel;
    b[6] = e.note;
    b[7] = e.velocity;
    out.insert(out.end(), b, b + 8);
  }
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

  if (eventCount > kMaxFrameEvents || out.frames > kMaxFrameBlock || out.channels < 1 ||
      out.channels > kMaxFrameChannels) {
    return fail(error, "audio frame exceeds the channel, block or event limits");
  }
  if (eventCount != 0 && (out.flags & kFrameHasEvents) == 0) {
    return fail(error, "audio frame lists events without the events flag");
  }
  // The limits above keep this far from overflow (at most about 2 MiB).
  const size_t sampleCount = static_cast<size_t>(out.channels) * out.frames;
  if (length != kFrameHeaderBytes + 4 * sampleCount + 8 * static_cast<size_t>(eventCount)) {
    return fail(error, "audio frame length does not match its header");
  }

  const uint8_t* ev = data + kFrameHeaderBytes + 4 * sampleCount;
  out.events.resize(eventCount);
  for (uint32_t i = 0; i < eventCount; ++i, ev += 8) {
    NoteEvent& e = out.events[i];
    e.offset = le::load32(ev);
    e.type = ev[4];
    e.channel = ev[5];
    e.note = ev[6];
    e.velocity = ev[7];
    const bool offsetOk = out.frames == 0 ? e.offset == 0 : e.offset < out.frames;
    if (e.type > 1 || e.note >= 128 || e.velocity >= 128 || e.channel > 15 || !offsetOk) {
      return fail(error, "audio frame has an invalid MIDI event");
    }
  }

  const uint8_t* src = data + kFrameHeaderBytes;
  if (out.samples.size() == sampleCount) {
    // Same block shape as last time: copy straight over the old samples.
    for (size_t i = 0; i < sampleCount; i += kCopyBlock) {
      const size_t n = std::min(kCopyBlock, sampleCount - i);
      std::memcpy(out.samples.data() + i, src + 4 * i, 4 * n);
      if (!inRange(out.samples.data() + i, n)) return fail(error, "audio frame contains a non-finite sample");
    }
  } else {
    // Growing a vector would first zero it; appending checked blocks from a
    // small staging buffer keeps it to one pass over memory.
    out.samples.clear();
    out.samples.reserve(sampleCount);
    float staging[kCopyBlock];
    for (size_t i = 0; i < sampleCount; i += kCopyBlock) {
      const size_t n = std::min(kCopyBlock, sampleCount - i);
      std::memcpy(staging, src + 4 * i, 4 * n);
      if (!inRange(staging, n)) return fail(error, "audio frame contains a non-finite sample");
      out.samples.insert(out.samples.end(), staging, staging + n);
    }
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

AudioFrame errorFrame(uint32_t instanceId, uint32_t seq) {
  AudioFrame f;
  f.kind = kFrameError;
  f.instanceId = instanceId;
  f.seq = seq;
  f.channels = 1;
  return f;
}

}  // namespace kelp::bridge
