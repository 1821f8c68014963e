#pragma once

#include <chrono>
#include <cstdint>

namespace kelp::bridge {

// How long a closing socket is kept, at most, for the frames it still has to
// deliver.
inline constexpr std::chrono::seconds kDeliveryLimit{10};

// For a socket just shut down for reading whose last frames (a close frame
// among them) may still be on their way to a peer that is slow to read:
// sends its end of stream once the peer has taken everything, dropping what
// the peer sends meanwhile. Sending the end at once would lose those frames,
// since a socket that has sent its end after being shut for reading answers
// the next byte the peer sends with a reset, and a reset throws away
// whatever had not left yet. One background thread watches a duplicate of
// the descriptor, so the owner may close its own with ::close (never
// shutdown) at any time; after kDeliveryLimit the socket is reset. Safe from
// any thread.
void endWhenDelivered(std::int64_t socket);

// Waits at most `limit` for the peer to take everything sent, dropping what
// it sends meanwhile: what a closing process still gets out.
void awaitDelivered(std::int64_t socket, std::chrono::milliseconds limit);

}  // namespace kelp::bridge
