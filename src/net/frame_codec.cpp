#include "net/frame_codec.h"

#include <cstring>

namespace kelp::bridge {

namespace {

// XOR with a 4-byte key starting at key byte 0; eight bytes at a time where
// possible, since this runs over every byte of every client message.
void applyMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4]) {
  std::uint64_t wide;
  std::uint8_t k8[8];
  for (int i = 0; i < 8; ++i) k8[i] = key[i & 3];
  std::memcpy(&wide, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i & 3]);
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(Opcode op, const std::uint8_t* data, std::size_t size, bool mask,
                                      std::uint32_t key) {
  std::vector<std::uint8_t> out;
  out.reserve(size + 14);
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
  const std::uint8_t keyBytes[4] = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                                    static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  if (mask) out.insert(out.end(), keyBytes, keyBytes + 4);
  const std::size_t start = out.size();
  if (size > 0) {
    out.resize(start + size);
    if (mask) {
      applyMask(out.data() + start, data, size, keyBytes);
    } else {
      std::memcpy(out.data() + start, data, size);
    }
  }
  return out;
}

std::vector<std::uint8_t> encodeServerFrame(Opcode op, const std::uint8_t* data, std::size_t size) {
  return encodeFrame(op, data, size, false, 0);
}

std::vector<std::uint8_t> encodeClientFrame(Opcode op, const std::uint8_t* data, std::size_t size,
                                            std::uint32_t key) {
  return encodeFrame(op, data, size, true, key);
}

int parseFrame(const std::uint8_t* p, std::size_t avail, bool requireMask, std::uint64_t maxPayload,
               ParsedFrame& out, std::string& error) {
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
  if (length > maxPayload) {
    error = "frame larger than the bridge accepts";
    return -1;
  }
  const std::size_t keyAt = header;
  if (masked) header += 4;
  if (avail < header) return 0;
  // Compared as a difference so a huge announced length cannot overflow.
  if (length > avail - header) return 0;

  out.fin = fin;
  out.opcode = static_cast<Opcode>(op);
  const auto n = static_cast<std::size_t>(length);
  out.payload.resize(n);
  if (n > 0) {
    if (masked) {
      applyMask(out.payload.data(), p + header, n, p + keyAt);
    } else {
      std::memcpy(out.payload.data(), p + header, n);
    }
  }
  out.consumed = header + length;
  return 1;
}

}  // namespace kelp::bridge
