/*
 * Computes the SHA-1 digest of a message held whole in memory. Five state words start from fixed
 * values, and 64-byte blocks are folded into them in order, the padded end of the message last.
 * The words are then written out most significant byte first, whatever the host's byte order.
 */
#include "net/sha1.h"

#include <cstring>

namespace kelp::bridge {

namespace {

// n must be 1 to 31; at 0 the right shift would be by 32 bits, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(std::uint32_t h[5], const std::uint8_t block[64]) {
  std::uint32_t w[80];
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f;
    std::uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, not replacing it, makes each block's result depend on the blocks
  // before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) compress(h, data + i);

  // Padding: 0x80, zeros, then the message length in bits as 64-bit big-endian.
  std::uint8_t tail[128] = {};
  const std::size_t rest = size - i;
  // Skipped when nothing is left over, so memcpy never sees a null data pointer from an empty
  // message.
  if (rest > 0) std::memcpy(tail, data + i, rest);
  tail[rest] = 0x80;
  // The marker and the length need 9 bytes: a rest of 55 still fits one block, while 56 takes two.
  const std::size_t tailSize = rest + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  for (int b = 0; b < 8; ++b) tail[tailSize - 1 - b] = static_cast<std::uint8_t>(bits >> (8 * b));
  compress(h, tail);
  if (tailSize == 128) compress(h, tail + 64);

  std::array<std::uint8_t, 20> out{};
  for (std::size_t j = 0; j < 5; ++j) {
    out[4 * j] = static_cast<std::uint8_t>(h[j] >> 24);
    out[4 * j + 1] = static_cast<std::uint8_t>(h[j] >> 16);
    out[4 * j + 2] = static_cast<std::uint8_t>(h[j] >> 8);
    out[4 * j + 3] = static_cast<std::uint8_t>(h[j]);
  }
  return out;
}

}  // namespace kelp::bridge
