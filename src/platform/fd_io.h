#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::bridge::platform {

// Blocking descriptor I/O shared by both ends of the child pipes.

// Writes all n bytes, continuing partial writes and retrying EINTR, waiting
// for room on a non-blocking descriptor. False on any other error or a write
// of 0 bytes; n == 0 is true at once.
bool writeAll(int fd, const void* bytes, std::size_t n);

// On a non-blocking descriptor, never waits: one write of what it takes now
// of head and then body. The count written (0 when it is full), or -1 when
// the reader has gone or on any other error.
std::int64_t writeSomeNow(int fd, const void* head, std::size_t headSize, const void* body, std::size_t bodySize);

// Returns once fd can take more, once its reader has gone, or after
// timeoutMs (-1: no limit).
void awaitWritable(int fd, int timeoutMs);

// One read of up to capacity bytes, retrying EINTR. The positive count, or 0
// for end of stream and for any error.
std::uint64_t readSome(int fd, void* buffer, std::size_t capacity);

}  // namespace kelp::bridge::platform
