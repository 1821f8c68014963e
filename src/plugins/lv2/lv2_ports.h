#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

// One port of an LV2 plug-in as the bridge sees it.
struct Lv2Port {
  enum class Kind { AudioIn, AudioOut, ControlIn, ControlOut, AtomIn, AtomOut, Cv, Unused };
  Kind kind = Kind::Unused;
  uint32_t index = 0;
  std::string symbol, name;
  bool sideChain = false;  // an audio input that is not the main input: it hears silence

  // Control ports. The range is always usable (maximum > minimum), the
  // default inside it.
  float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
  bool toggled = false, integer = false, enumeration = false, logarithmic = false;
  // lv2:sampleRate: the data's bounds (and a default inside them) are
  // fractions of the sample rate, kept here as written; minimum, maximum and
  // defaultValue hold them in Hz for the rate the ports are set to.
  bool rateRelative = false;
  float dataMinimum = 0.0f, dataMaximum = 0.0f, dataDefault = 0.0f;
  bool logarithmicProperty = false;
  bool reportsLatency = false;
  std::string units;                                       // a symbol such as "dB", possibly empty
  std::vector<std::pair<float, std::string>> scalePoints;  // by value

  // Atom ports.
  bool midi = false;  // takes midi:MidiEvent
  bool time = false;  // takes time:Position
  uint32_t atomBytes = 0;

  // What a client sees: 0 continuous, 1 on/off, else the count of steps.
  int32_t steps() const;
  // Port value <-> 0..1, the port's own scale (steps, scale points,
  // logarithmic) included; both clamp.
  double normalise(float value) const;
  float denormalise(double normalised) const;
  // The scale point's label for the value, else the value with its unit.
  std::string text(float value) const;
};

// The ports of one LV2 plug-in: what each is, and (once prepared) the
// buffers they are connected to. Control values live here too, one float per
// port index, so that they survive a new instantiation.
class Lv2Ports {
 public:
  static constexpr uint32_t kDefaultAtomBytes = 65536;

  // Reads the plug-in's ports; false with a sentence for the user for a port
  // the bridge cannot connect. Control inputs start at their defaults.
  bool read(LilvWorld* world, const LilvPlugin* plugin, std::string& error);

  const std::vector<Lv2Port>& ports() const { return ports_; }
  const Lv2Port* port(uint32_t index) const { return index < ports_.size() ? &ports_[index] : nullptr; }
  const Lv2Port* bySymbol(const std::string& symbol) const;

  // Sets the ranges of lv2:sampleRate controls in Hz for this rate (read()
  // leaves them in fractions). The first call puts those controls at their
  // defaults; later ones keep each control's value in Hz, clamped into its
  // new range, so that a centre of 440 Hz stays 440 Hz at any rate (its
  // normalised position moves instead). Main thread, while not running.
  void setSampleRate(double rate);

  // Control values by port index (0 for other ports).
  float& control(uint32_t index) { return controls_[index]; }
  float control(uint32_t index) const { return controls_[index]; }

  // The main audio inputs and outputs, in port order, and the other special
  // ports (null when the plug-in has none).
  const std::vector<uint32_t>& audioIns() const { return audioIns_; }
  const std::vector<uint32_t>& audioOuts() const { return audioOuts_; }
  const Lv2Port* midiIn() const { return midiIn_ < 0 ? nullptr : &ports_[static_cast<size_t>(midiIn_)]; }
  const Lv2Port* timeIn() const { return timeIn_ < 0 ? nullptr : &ports_[static_cast<size_t>(timeIn_)]; }
  const Lv2Port* latencyOut() const { return latency_ < 0 ? nullptr : &ports_[static_cast<size_t>(latency_)]; }
  // The smallest atom buffer, for the sequenceSize option.
  uint32_t sequenceBytes() const;

  // Allocates every buffer for blocks of up to maxBlock frames and connects
  // them, the control values included. Main thread, while not running.
  void prepare(uint32_t maxBlock);
  void connect(LilvInstance* instance);

  float* audio(uint32_t index) { return buffers_[index].data(); }
  // The atom sequence of an atom port (its buffer, 8-byte aligned).
  LV2_Atom_Sequence* sequence(uint32_t index) { return reinterpret_cast<LV2_Atom_Sequence*>(atoms_[index].data()); }
  // Empties every atom input and gives every atom output its whole buffer.
  // Audio thread, before run().
  void resetAtoms(LV2_URID sequenceType, LV2_URID chunkType);

 private:
  std::vector<Lv2Port> ports_;
  std::vector<float> controls_;
  double rate_ = 0.0;  // what setSampleRate was last given; 0 before
  std::vector<uint32_t> audioIns_, audioOuts_;
  int midiIn_ = -1, timeIn_ = -1, latency_ = -1;
  std::vector<std::vector<float>> buffers_;   // audio and CV ports, by index
  std::vector<std::vector<uint64_t>> atoms_;  // atom ports, by index (uint64_t for alignment)
};

}  // namespace kelp::bridge
