#pragma once

#include "formats/pipe_framing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

// How a pipe conversation ended.
enum class PipeEnd {
  Closed,   // read gave 0: the end of the stream, a read error, or the caller's own stop
  Stopped,  // the handler wanted no more messages
  Damaged,  // the stream is out of step for good; the error says how
};

// What readPipe does once the stream is damaged.
enum class OnDamage {
  Stop,       // return at once
  ReadToEnd,  // keep reading, and discarding, until read gives 0
};

// Bytes asked of each read.
inline constexpr std::size_t kPipeReadChunk = 65536;

// The read loop of every end of a child pipe, over any source of bytes.
// Reads chunks with read(std::uint8_t* buffer, std::size_t capacity), which
// returns the count read and 0 to end; feeds them to a PipeReader and calls
// handle(PipeMessage&) for each whole message, in order, before the next
// read; handle returns false to stop. One message object is reused for every
// call, so a steady stream allocates nothing here (handle may swap the
// payload out). On Damaged, error holds the PipeReader's text; otherwise it
// is left as it was. Runs on the calling thread, which it blocks in read.
template <typename Read, typename Handle>
PipeEnd readPipe(Read&& read, Handle&& handle, std::string& error, OnDamage onDamage = OnDamage::Stop) {
  PipeReader pipe;
  PipeMessage message;
  std::vector<std::uint8_t> chunk(kPipeReadChunk);
  std::string damage;
  for (;;) {
    const std::uint64_t n = read(chunk.data(), chunk.size());
    if (n == 0) return PipeEnd::Closed;
    pipe.feed(chunk.data(), static_cast<std::size_t>(n));
    while (pipe.nextInto(message, damage))
      if (!handle(message)) return PipeEnd::Stopped;
    if (!damage.empty()) break;
  }
  if (onDamage == OnDamage::ReadToEnd) {
    while (read(chunk.data(), chunk.size()) != 0) {}
  }
  error = std::move(damage);
  return PipeEnd::Damaged;
}

}  // namespace kelp::bridge
