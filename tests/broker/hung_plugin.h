#pragma once

// Test helper: makes our hang-on-request plug-in hang in a request, so that
// its host holds the plug-in lock on its main thread and stops answering
// blocks.

#include "bridge_client.h"
#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelp::bridge::testing {

// Sets the plug-in's hang parameter (that setParam never returns), then sends
// blocks until one stays unanswered. The host's main thread takes the request
// when the machine lets it while its reader keeps answering blocks at once,
// so the blocks go on for as long as a busy machine may need. The seq of the
// first block left unanswered, or nothing if the hang never began.
inline std::optional<std::uint32_t> hangPlugin(BridgeClient& peer, std::uint32_t id) {
  using namespace std::chrono_literals;
  peer.send({{"cmd", "setParam"}, {"instance", id}, {"param", fixtures::kHangParamHang}, {"value", 1.0}});
  AudioFrame block;
  block.kind = kFrameProcess;
  block.instanceId = id;
  block.channels = 2;
  block.frames = 128;
  block.samples.assign(256, 0.25F);
  const auto deadline = Clock::now() + 10s;
  for (std::uint32_t seq = 0; Clock::now() < deadline; ++seq) {
    block.seq = seq;
    peer.sendFrame(block);
    if (!peer.nextFrame(1s)) return seq;
  }
  return std::nullopt;
}

}  // namespace kelp::bridge::testing
