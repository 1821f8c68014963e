#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// RFC 6455 opcodes.
enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

struct ParsedFrame {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  std::vector<std::uint8_t> payload;  // already unmasked
  std::uint64_t consumed = 0;         // header + mask key + payload bytes
};

// All functions here are pure and safe from any thread.

// One complete frame with FIN set; the key is written most significant byte
// first and masks the payload when mask is true.
std::vector<std::uint8_t> encodeFrame(Opcode op, const std::uint8_t* data, std::size_t size, bool mask,
                                      std::uint32_t key);

// XORs n bytes from src into dst with a frame's 4-byte masking key, key byte
// 0 first; dst may be src. Masking and unmasking are the same.
void applyMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4]);

// Only the header of such a frame (with the key when masked), for senders
// that write a large payload from where it already lies.
std::vector<std::uint8_t> encodeFrameHeader(Opcode op, std::size_t size, bool mask, std::uint32_t key);
std::vector<std::uint8_t> encodeServerFrame(Opcode op, const std::uint8_t* data, std::size_t size);

// The full size (header, key and payload) of the frame starting at p once its
// length fields have arrived, else 0. Lets a reader size its buffer and its
// reads for a large frame; it checks nothing else.
std::uint64_t announcedFrameSize(const std::uint8_t* p, std::size_t avail);

// The payload length the frame starting at p announces, once its length
// fields have arrived (true); lets a reader refuse a frame it will not take
// before any of its payload is read. Checks nothing else.
bool announcedPayloadLength(const std::uint8_t* p, std::size_t avail, std::uint64_t& length);

// Looks for one frame at the front of the bytes received so far: 1 with out
// filled, 0 when more bytes are needed, -1 with error set when the bytes can
// never be a frame we accept. Never reads past avail; out is only written on 1.
int parseFrame(const std::uint8_t* p, std::size_t avail, bool requireMask, std::uint64_t maxPayload, ParsedFrame& out,
               std::string& error);

}  // namespace kelp::bridge
