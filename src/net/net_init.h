#pragma once

namespace kelp::bridge {

// One-time network set-up before any socket is made: how the buffers of
// large messages are allocated, so that they go back to the system, and
// libcrypto set up to keep its state until the process has ended.
void netInit();

}  // namespace kelp::bridge
