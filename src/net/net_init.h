#pragma once

namespace kelp::bridge {

// One-time network set-up before any socket is made; POSIX needs none.
void netInit();

}  // namespace kelp::bridge
