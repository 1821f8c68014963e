// Does a reset make a plug-in sound like a fresh one? For one plug-in:
// instance A hears noise and notes, is reset (by a block's reset flag, or by
// reset() between blocks), then hears a fixed input; a fresh instance B with
// the same (default) settings hears the same fixed input at the same sample
// positions. A third fresh instance C tells whether the plug-in's output is
// repeatable at all. scripts/reset_match.py runs this for every installed
// plug-in, each in a process of its own.
//
//   reset_match modules                 every installed module: "format<TAB>path" lines
//   reset_match list FORMAT MODULE      the module's plug-ins: "uid<TAB>name" lines
//   reset_match one FORMAT MODULE UID   "<flag verdict> <reset verdict>", each one of
//                                       match, differ, unrepeatable, error
#include "formats/audio_frame.h"
#include "plugins/plugin_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

constexpr double kRate = 48000;
constexpr uint32_t kBlock = 512;
constexpr int kNoiseBlocks = 60;  // about 0.6 s: reverb tails, LFOs and envelopes move on
constexpr int kFixedBlocks = 40;
// Output differences below this count as equal: a plug-in may denormal-flush
// or dither in ways that are not history.
constexpr double kTolerance = 1e-5;

enum class Reset { Flag, Command };

AudioFrame blockAt(int64_t position) {
  AudioFrame f;
  f.channels = 2;
  f.frames = kBlock;
  f.samplePosition = position;
  f.samples.resize(size_t{2} * kBlock);
  return f;
}

std::vector<float> fixedRun(PluginInstance& plugin, bool resetFlag, bool& ok) {
  std::vector<float> out;
  std::string error;
  for (int b = 0; b < kFixedBlocks; ++b) {
    AudioFrame f = blockAt(int64_t{b} * kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) {
      const double t = static_cast<double>(b * kBlock + i) / kRate;
      f.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t));
      f.samples[kBlock + i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t));
    }
    if (b == 0) f.events = {NoteEvent{0, 1, 0, 60, 100}, NoteEvent{100, 1, 0, 67, 90}};
    if (b == 20) f.events = {NoteEvent{0, 0, 0, 60, 0}, NoteEvent{0, 0, 0, 67, 0}};
    if (b == 0 && resetFlag) f.flags = kFrameReset;
    if (!plugin.process(f, error)) ok = false;
    out.insert(out.end(), f.samples.begin(), f.samples.end());
  }
  return out;
}

void noiseRun(PluginInstance& plugin, bool& ok) {
  uint32_t seed = 12345;
  std::string error;
  for (int b = 0; b < kNoiseBlocks; ++b) {
    AudioFrame f = blockAt(int64_t{b} * kBlock);
    for (float& s : f.samples) {
      seed = seed * 1664525u + 1013904223u;
      s = 0.8f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    if (b % 10 == 0) f.events = {NoteEvent{7, 1, 0, static_cast<uint8_t>(48 + b / 10), 120}};
    if (!plugin.process(f, error)) ok = false;
  }
}

PluginInstancePtr fresh(const PluginDescriptor& d) {
  std::string error;
  PluginInstancePtr p = createPluginInstance(d, {}, error);
  if (p && !p->prepare(liveSetup(kRate, kBlock, 2), error)) p.reset();
  return p;
}

// Equal within kTolerance; otherwise says on stderr where they part (the
// block, as samples are stored block after block) and by how much at most.
bool same(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  size_t first = a.size();
  double most = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool finiteA = std::isfinite(a[i]), finiteB = std::isfinite(b[i]);
    const double apart = finiteA != finiteB ? INFINITY : finiteA ? std::fabs(double{a[i]} - b[i]) : 0.0;
    if (apart > kTolerance && first == a.size()) first = i;
    most = std::max(most, apart);
  }
  if (first == a.size()) return true;
  std::fprintf(stderr, "apart from block %zu, by %g at most\n", first / (size_t{2} * kBlock), most);
  return false;
}

const char* verdict(const PluginDescriptor& d, Reset how, const std::vector<float>& expected) {
  PluginInstancePtr a = fresh(d);
  if (!a) return "error";
  bool ok = true;
  noiseRun(*a, ok);
  if (how == Reset::Command) a->reset();
  const std::vector<float> heard = fixedRun(*a, how == Reset::Flag, ok);
  if (!ok) return "error";
  return same(heard, expected) ? "match" : "differ";
}

int one(const PluginDescriptor& d) {
  PluginInstancePtr b = fresh(d), c = fresh(d);
  if (!b || !c) {
    std::printf("error error\n");
    return 0;
  }
  bool ok = true;
  const std::vector<float> expected = fixedRun(*b, false, ok);
  const std::vector<float> again = fixedRun(*c, false, ok);
  b.reset();
  c.reset();
  if (!ok) {
    std::printf("error error\n");
  } else if (!same(expected, again)) {
    std::printf("unrepeatable unrepeatable\n");
  } else {
    const char* flag = verdict(d, Reset::Flag, expected);
    const char* command = verdict(d, Reset::Command, expected);
    std::printf("%s %s\n", flag, command);
  }
  std::fflush(stdout);
  return 0;
}

int list(const PluginFormat& format, const std::string& module) {
  std::string error;
  std::shared_ptr<void> keep;
  const std::vector<PluginDescriptor> found = format.facts->scanChildMode.empty()
                                                  ? format.scanInProcess(module, error)
                                                  : format.scanInChild(module, error, keep);
  for (const PluginDescriptor& d : found) std::printf("%s\t%s\n", d.uid.c_str(), d.name.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace kelp::bridge

int main(int argc, char** argv) {
  using namespace kelp::bridge;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "modules") {
    for (const PluginFormat* format : pluginFormats())
      for (const std::string& module : systemModules(*format))
        std::printf("%s\t%s\n", std::string(format->facts->name).c_str(), module.c_str());
    return 0;
  }
  const PluginFormat* format = args.size() >= 3 ? findPluginFormat(args[1]) : nullptr;
  if (format && args[0] == "list" && args.size() == 3) return list(*format, args[2]);
  if (format && args[0] == "one" && args.size() == 4) {
    PluginDescriptor d;
    d.format = args[1];
    d.path = args[2];
    d.uid = args[3];
    d.name = args[3];
    return one(d);
  }
  std::fprintf(stderr, "usage: reset_match modules | list FORMAT MODULE | one FORMAT MODULE UID\n");
  return 2;
}
