#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::bridge {

// Socket handles are signed 64-bit throughout the transport; -1 is "none".
inline constexpr std::int64_t kNoSocket = -1;

// Shuts the socket down for both directions and closes it; -1 is ignored.
void closeSocket(std::int64_t socket);

// Writes all bytes, continuing partial writes and retrying EINTR, with
// MSG_NOSIGNAL so a vanished peer cannot raise SIGPIPE. False as soon as a
// send reports 0 or an error. extraFlags is or-ed in (MSG_DONTWAIT gives up
// instead of waiting for a full socket to drain). Safe from any thread;
// callers that share a socket serialise their own frames.
bool sendAll(std::int64_t socket, const void* data, std::size_t size, int extraFlags = 0);

// One recv of at most size bytes, retrying EINTR. Returns the byte count,
// 0 at end of stream, -1 on error.
long recvSome(std::int64_t socket, void* data, std::size_t size);

}  // namespace kelp::bridge
