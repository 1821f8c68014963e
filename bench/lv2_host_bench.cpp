// The LV2 instance's own cost per 128-frame stereo block (frame in, ports,
// worker responses, run, frame out) next to the plug-in's run() alone through
// lilv, measured in the same run on the same plug-in: Debian's eg-amp (no
// features, one control) and mda JX10 (a synth, with a note held).
#include "formats/audio_frame.h"
#include "plugins/lv2/lv2_instance.h"
#include "plugins/lv2/lv2_urid_map.h"
#include "plugins/lv2/lv2_world.h"

#include <benchmark/benchmark.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

// One block size for both sides: it sizes the frame, the prepare call, the audio port buffers and
// the sample count passed to run, so these have to agree.
constexpr uint32_t kBlock = 128;

// The synth flag decides whether a note is started before timing begins.
struct Subject {
  const char* bundle;
  const char* uri;
  bool synth;
};
constexpr Subject kAmp{"/usr/lib/lv2/eg-amp.lv2", "http://lv2plug.in/plugins/eg-amp", false};
constexpr Subject kJx10{"/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/JX10", true};

// One sine runs through all 256 samples, so the second half carries on at i = 128 with 0.25 *
// sin(1.28) instead of repeating the first.
AudioFrame stereoBlock() {
  AudioFrame f;
  f.channels = 2;
  f.frames = kBlock;
  f.samples.resize(size_t{2} * kBlock);
  for (uint32_t i = 0; i < 2 * kBlock; ++i) f.samples[i] = 0.25f * static_cast<float>(std::sin(0.01 * i));
  return f;
}

void hostPath(benchmark::State& state, const Subject& subject) {
  PluginDescriptor d;
  d.format = "lv2";
  d.uid = subject.uri;
  d.path = subject.bundle;
  std::string error;
  auto plugin = Lv2Instance::create(d, {}, error);
  if (!plugin || !plugin->prepare(liveSetup(48000, kBlock, 2), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  AudioFrame frame = stereoBlock();
  // process works in place on the frame, so the untouched input is kept here to restore before
  // each block.
  const AudioFrame source = frame;
  // The note starts in one untimed block and no note-off follows. Clearing the events afterwards
  // keeps the timed blocks from starting it again.
  if (subject.synth) {
    frame.events = {NoteEvent{0, 1, 0, 60, 100}};
    plugin->process(frame, error);
    frame.events.clear();
  }
  int64_t position = 0;
  for (auto _ : state) {
    frame.samples = source.samples;  // the host decodes a fresh block each time
    frame.samplePosition = position;
    position += kBlock;
    if (!plugin->process(frame, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(frame.samples.data());
  }
}

// The same plug-in instantiated straight through lilv, its ports connected
// once, run() alone per block (atom inputs emptied as any host must).
void runOnly(benchmark::State& state, const Subject& subject) {
  // The plug-in pointer belongs to this world, which therefore has to outlive every use of it.
  // Being declared first, it is destroyed last.
  Lv2World world;
  world.loadBundle(subject.bundle);
  const LilvPlugin* plugin = world.plugin(subject.uri);
  Lv2UridMap urids;
  LV2_Feature map{LV2_URID__map, urids.mapFeature()};
  const LV2_Feature* features[] = {&map, nullptr};
  LilvInstance* instance = plugin ? lilv_plugin_instantiate(plugin, 48000, features) : nullptr;
  if (!instance) {
    state.SkipWithError("the plug-in did not instantiate");
    return;
  }
  const uint32_t ports = lilv_plugin_get_num_ports(plugin);
  // One entry per port of any type, because lilv fills these arrays by port index.
  std::vector<float> mins(ports), maxs(ports), defs(ports);
  lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
  const auto uri = [&](const char* text) { return Lv2Node(lilv_new_uri(world.get(), text)); };
  Lv2Node audio = uri(LV2_CORE__AudioPort), control = uri(LV2_CORE__ControlPort), atom = uri(LV2_ATOM__AtomPort),
          input = uri(LV2_CORE__InputPort);
  // The plug-in keeps the addresses it is connected to, so these outer vectors get their full size
  // now and must not grow later.
  std::vector<float> controls(ports, 0.0f);
  std::vector<std::vector<float>> buffers(ports);
  std::vector<std::vector<uint64_t>> atoms(ports);
  std::vector<uint32_t> atomIns;
  for (uint32_t i = 0; i < ports; ++i) {
    const LilvPort* p = lilv_plugin_get_port_by_index(plugin, i);
    if (lilv_port_is_a(plugin, p, audio.get())) {
      buffers[i].assign(kBlock, 0.1f);
      lilv_instance_connect_port(instance, i, buffers[i].data());
    } else if (lilv_port_is_a(plugin, p, control.get())) {
      // lilv reports NaN for a port without a default.
      controls[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
      lilv_instance_connect_port(instance, i, &controls[i]);
    } else if (lilv_port_is_a(plugin, p, atom.get())) {
      // 8192 words of 8 bytes give 65536 bytes per port, and the 64-bit element type supplies the
      // alignment atoms need.
      atoms[i].assign(8192, 0);
      lilv_instance_connect_port(instance, i, atoms[i].data());
      if (lilv_port_is_a(plugin, p, input.get())) atomIns.push_back(i);
    } else {
      lilv_instance_connect_port(instance, i, nullptr);
    }
  }
  // Mapped through the same object the plug-in received as its feature, so both sides use the same
  // numbers for these types.
  const LV2_URID sequence = urids.map(LV2_ATOM__Sequence), midi = urids.map(LV2_MIDI__MidiEvent);
  // An empty sequence still has its 8-byte body header (unit and pad), which atom.size counts,
  // while the atom's own header is left out. Resetting the size also drops an event appended
  // earlier.
  auto empty = [&]() {
    for (uint32_t i : atomIns) {
      auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms[i].data());
      seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
      seq->atom.type = sequence;
      seq->body.unit = 0;
      seq->body.pad = 0;
    }
  };
  lilv_instance_activate(instance);
  if (subject.synth && !atomIns.empty()) {
    empty();
    // The append call copies the event header and the bytes right behind it as one run, here 16 +
    // 3 = 19, so the message has to follow the event directly. Zero initialisation puts the note
    // at frame 0.
    struct {
      LV2_Atom_Event event;
      uint8_t message[8];
    } note{};
    note.event.body.type = midi;
    note.event.body.size = 3;
    note.message[0] = 0x90;
    note.message[1] = 60;
    note.message[2] = 100;
    // The capacity leaves out the atom header, as atom.size does: 65536 - 8 = 65528 bytes.
    lv2_atom_sequence_append_event(reinterpret_cast<LV2_Atom_Sequence*>(atoms[atomIns[0]].data()),
                                   size_t{8192} * 8 - sizeof(LV2_Atom), &note.event);
    lilv_instance_run(instance, kBlock);
  }
  for (auto _ : state) {
    // Without this the synth would receive the note-on again in every block.
    empty();
    lilv_instance_run(instance, kBlock);
    benchmark::ClobberMemory();
  }
  // The instance is a plain pointer, so it is released by hand, deactivated first and while the
  // world still exists.
  lilv_instance_deactivate(instance);
  lilv_instance_free(instance);
}

void BM_EgAmp_HostPath(benchmark::State& state) { hostPath(state, kAmp); }
void BM_EgAmp_RunOnly(benchmark::State& state) { runOnly(state, kAmp); }
void BM_Jx10_HostPath(benchmark::State& state) { hostPath(state, kJx10); }
void BM_Jx10_RunOnly(benchmark::State& state) { runOnly(state, kJx10); }

BENCHMARK(BM_EgAmp_HostPath);
BENCHMARK(BM_EgAmp_RunOnly);
BENCHMARK(BM_Jx10_HostPath);
BENCHMARK(BM_Jx10_RunOnly);

}  // namespace
}  // namespace kelp::bridge

BENCHMARK_MAIN();
