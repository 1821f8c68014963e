#pragma once

#include "formats/processing.h"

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

// What every format says of a plug-in whose code would not make an instance
// (or, later, one whose new instance failed): most often one that wants its
// own installer or an activation first.
inline constexpr const char* kDidNotStartText =
    "This plugin did not start. It may need its own installer or an authorization step.";

// What every instance's process() checks before touching a block, with the
// sentences a client sees whatever the plug-in's format: an instance not
// prepared, a block beyond the prepared size, or samples that disagree with
// the header (decoded frames always agree; this guards direct callers).
inline bool blockFits(const ProcessBlock& block, bool prepared, uint32_t maxBlock, std::string& error) {
  if (!prepared) {
    error = kNotPreparedText;
    return false;
  }
  if (block.frames > maxBlock) {
    error = kBlockTooLargeText;
    return false;
  }
  if (block.channels == 0 || block.samples.size() != size_t{block.channels} * block.frames) {
    error = kBlockMismatchText;
    return false;
  }
  return true;
}

}  // namespace kelp::bridge
