/*
 * Builds and reads WebSocket frames: a header, an optional four-byte mask key, then the payload.
 * Both encoders share one header writer, and masking and unmasking are the same XOR pass, since
 * applying a key twice gives back the original bytes. The readers work on whatever prefix of a
 * frame has arrived and keep no state between calls, so a caller short of bytes asks again with a
 * longer prefix from the same start.
 */
#include "net/frame_codec.h"

#include <cstring>

namespace kelp::bridge {

// Eight bytes at a time where possible, since this runs over every byte of
// every client message.
void applyMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4]) {
  std::uint64_t wide;
  std::uint8_t k8[8];
  // The key is repeated to fill the word, and memcpy moves key and data alike, so each byte meets
  // its own key byte whatever the host's byte order.
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  std::memcpy(&wide, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  // The tail starts at a multiple of 8, so i & 3 is still in step with the key.
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i & 3]);
}

namespace {

// The final bit is set on every frame, so a message is never split. The size takes the shortest
// form: 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C.
void appendHeader(std::vector<std::uint8_t>& out, Opcode op, std::size_t size, bool mask, const std::uint8_t key[4]) {
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (size <= 125) {
    out.push_back(static_cast<std::uint8_t>(maskBit | size));
  } else if (size <= 65535) {
    out.push_back(static_cast<std::uint8_t>(maskBit | 126));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(static_cast<std::uint8_t>(maskBit | 127));
    const auto n = static_cast<std::uint64_t>(size);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  if (mask) out.insert(out.end(), key, key + 4);
}

void keyBytes(std::uint32_t key, std::uint8_t out[4]) {
  out[0] = static_cast<std::uint8_t>(key >> 24);
  out[1] = static_cast<std::uint8_t>(key >> 16);
  out[2] = static_cast<std::uint8_t>(key >> 8);
  out[3] = static_cast<std::uint8_t>(key);
}

}  // namespace

std::vector<std::uint8_t> encodeFrameHeader(Opcode op, std::size_t size, bool mask, std::uint32_t key) {
  std::uint8_t k[4];
  keyBytes(key, k);
  std::vector<std::uint8_t> out;
  // The longest header: 2 bytes, 8 of extended length and 4 of key.
  out.reserve(14);
  appendHeader(out, op, size, mask, k);
  return out;
}

std::vector<std::uint8_t> encodeFrame(Opcode op, const std::uint8_t* data, std::size_t size, bool mask,
                                      std::uint32_t key) {
  std::uint8_t k[4];
  keyBytes(key, k);
  std::vector<std::uint8_t> out;
  out.reserve(size + 14);
  appendHeader(out, op, size, mask, k);
  // With an empty payload data is never touched, so it may be null.
  if (size > 0) {
    const std::size_t start = out.size();
    out.insert(out.end(), data, data + size);
    if (mask) applyMask(out.data() + start, out.data() + start, size, k);
  }
  return out;
}

std::vector<std::uint8_t> encodeServerFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  return encodeFrame(op, data, size, false, 0);
}

bool announcedPayloadLength(const std::uint8_t* p, std::size_t avail, std::uint64_t& length) {
  if (avail < 2) return false;
  const std::uint64_t code = p[1] & 0x7F;
  if (code < 126) {
    length = code;
    return true;
  }
  if (code == 126) {
    if (avail < 4) return false;
    length = (std::uint64_t{p[2]} << 8) | p[3];
    return true;
  }
  if (avail < 10) return false;
  length = 0;
  for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
  return true;
}

std::uint64_t announcedFrameSize(const std::uint8_t* p, std::size_t avail) {
  std::uint64_t length = 0;
  // Zero stands for both a length not yet readable and one above 2^62; the cap keeps the sum below
  // from wrapping.
  if (!announcedPayloadLength(p, avail, length) || length > (std::uint64_t{1} << 62)) return 0;
  const std::uint64_t key = (p[1] & 0x80) ? 4 : 0;
  const std::uint64_t code = p[1] & 0x7F;
  const std::uint64_t header = code < 126 ? 2 : code == 126 ? 4 : 10;
  return header + key + length;
}

// Returns 1 for a whole frame, 0 when more bytes are needed and -1 with error set; out is written
// only on 1.
int parseFrame(const std::uint8_t* p, std::size_t avail, bool requireMask, std::uint64_t maxPayload, ParsedFrame& out,
               std::string& error) {
  if (avail < 2) return 0;
  if (p[0] & 0x70) {
    error = "reserved bits set";
    return -1;
  }
  const std::uint8_t op = p[0] & 0x0F;
  if (!(op <= 2 || (op >= 8 && op <= 10))) {
    error = "unknown opcode";
    return -1;
  }
  const bool masked = (p[1] & 0x80) != 0;
  if (requireMask && !masked) {
    error = "client frames must be masked";
    return -1;
  }
  const bool fin = (p[0] & 0x80) != 0;
  std::uint64_t length = p[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (avail < 4) return 0;
    length = (std::uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (length == 127) {
    if (avail < 10) return 0;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
    header = 10;
  }
  if (op >= 8 && (!fin || length >= 126)) {
    error = "control frames must be short and unfragmented";
    return -1;
  }
  // Judged from the header alone, so an oversized frame is refused before its payload has arrived.
  if (length > maxPayload) {
    error = "frame larger than the bridge accepts";
    return -1;
  }
  const std::size_t keyAt = header;
  if (masked) header += 4;
  // Also keeps the subtraction below from wrapping.
  if (avail < header) return 0;
  // Compared as a difference so a huge announced length cannot overflow.
  if (length > avail - header) return 0;

  out.fin = fin;
  out.opcode = static_cast<Opcode>(op);
  const auto n = static_cast<std::size_t>(length);
  // One copy, then unmasking in place: no pass to zero the vector first.
  out.payload.assign(p + header, p + header + n);
  if (masked && n > 0) applyMask(out.payload.data(), out.payload.data(), n, p + keyAt);
  // Where the next frame starts: a masked 300-byte payload consumes 4 + 4 + 300 = 308 bytes.
  out.consumed = header + length;
  return 1;
}

}  // namespace kelp::bridge
