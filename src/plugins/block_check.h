#pragma once

#include "formats/audio_frame.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelp::bridge {

// The sentences below: a block beyond the prepared size and one that
// disagrees with its header are the client's fault (bad-request), an
// instance not prepared its plug-in's (its last prepare failed).
inline constexpr const char* kNotPreparedText = "The plugin is not prepared.";
inline constexpr const char* kBlockTooLargeText = "Block larger than the prepared size.";
inline constexpr const char* kBlockMismatchText = "The audio block does not match its header.";

// What every instance's process() checks before touching a block, with the
// sentences a client sees whatever the plug-in's format: an instance not
// prepared, a block beyond the prepared size, or samples that disagree with
// the header (decoded frames always agree; this guards direct callers).
inline bool blockFits(const AudioFrame& frame, bool prepared, uint32_t maxBlock, std::string& error) {
  if (!prepared) {
    error = kNotPreparedText;
    return false;
  }
  if (frame.frames > maxBlock) {
    error = kBlockTooLargeText;
    return false;
  }
  if (frame.channels == 0 || frame.samples.size() != size_t{frame.channels} * frame.frames) {
    error = kBlockMismatchText;
    return false;
  }
  return true;
}

}  // namespace kelp::bridge
