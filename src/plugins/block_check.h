#pragma once

#include "formats/audio_frame.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelp::bridge {

// What every instance's process() checks before touching a block, with the
// sentences a client sees whatever the plug-in's format: an instance not
// prepared, a block beyond the prepared size, or samples that disagree with
// the header (decoded frames always agree; this guards direct callers).
inline bool blockFits(const AudioFrame& frame, bool prepared, uint32_t maxBlock, std::string& error) {
  if (!prepared) {
    error = "The plugin is not prepared.";
    return false;
  }
  if (frame.frames > maxBlock) {
    error = "Block larger than the prepared size.";
    return false;
  }
  if (frame.channels == 0 || frame.samples.size() != size_t{frame.channels} * frame.frames) {
    error = "The audio block does not match its header.";
    return false;
  }
  return true;
}

}  // namespace kelp::bridge
