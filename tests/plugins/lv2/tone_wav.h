/*
 * Builds a short fading tone in memory and writes it as a complete WAV file, header first, for
 * tests that need a sample of their own.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kelp::bridge::testing {

// A 16-bit mono WAV of a decaying 440 Hz tone, unlike eg-sampler's click.
inline void writeTone(const std::filesystem::path& file, uint32_t frames = 4800) {
  const uint32_t rate = 48000;
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; ++i)
    samples[i] = static_cast<int16_t>(20000 * std::sin(2 * M_PI * 440 * i / rate) * (1.0 - double(i) / frames));
  auto le32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(file, std::ios::binary);
  o.write("RIFF", 4);
  // The RIFF size counts the bytes after this field: 36 of header and two per frame, 9636 for the
  // default 4800 frames.
  le32(o, 36 + frames * 2);
  o.write("WAVEfmt ", 8);
  le32(o, 16);
  le16(o, 1);
  le16(o, 1);
  le32(o, rate);
  le32(o, rate * 2);
  le16(o, 2);
  le16(o, 16);
  o.write("data", 4);
  le32(o, frames * 2);
  o.write(reinterpret_cast<const char*>(samples.data()), std::streamsize{frames} * 2);
}

}  // namespace kelp::bridge::testing
