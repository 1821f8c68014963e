#pragma once

#include <pluginterfaces/vst/vsttypes.h>

#include <cstddef>
#include <string>

namespace kelp::bridge {

// A plug-in's UTF-16 text (String128 and friends) as UTF-8. Reads at most
// maxUnits code units and stops at the first 0, so an unterminated array
// from a careless plug-in is never read past its end. Unpaired surrogates
// become U+FFFD. Pure; any thread.
std::string vst3ToUtf8(const Steinberg::Vst::TChar* text, std::size_t maxUnits);

// For the fixed-size arrays of the SDK's info records.
template <std::size_t N>
std::string vst3ToUtf8(const Steinberg::Vst::TChar (&text)[N]) {
  return vst3ToUtf8(text, N);
}

}  // namespace kelp::bridge
