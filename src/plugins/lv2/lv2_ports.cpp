/*
 * Turns what lilv knows of a plug-in's ports into a table indexed by port number, and owns the
 * memory those ports are connected to. read() fills the table and the control defaults,
 * setSampleRate() rescales the ranges given as fractions of the rate, prepare() makes the audio,
 * CV and atom buffers, and connect() hands their addresses to an instance. Buffers move when
 * prepare() runs again, so connect() has to follow it. resetAtoms() writes the atom headers that a
 * run starts from. The methods of a single port convert between its own range, a 0 to 1 value and
 * display text, relying on the range rules that setRange() establishes.
 */
#include "plugins/lv2/lv2_ports.h"

#include "plugins/lv2/lv2_world.h"

#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelp::bridge {

namespace {

// Symbols of the units vocabulary, for plug-ins that name a unit without
// describing it (the vocabulary's own data is not in the plug-in's bundle).
struct UnitSymbol {
  const char* name;
  const char* symbol;
};
// The keys are what follows the vocabulary's prefix in a unit's URI, matched with case; a unit
// absent from here shows no symbol.
constexpr UnitSymbol kUnits[] = {
    {"bar", "bars"},      {"beat", "beats"},
    {"bpm", "BPM"},       {"cent", "ct"},
    {"cm", "cm"},         {"db", "dB"},
    {"degree", "°"},      {"frame", "frames"},
    {"hz", "Hz"},         {"inch", "in"},
    {"khz", "kHz"},       {"km", "km"},
    {"m", "m"},           {"mhz", "MHz"},
    {"midiNote", "note"}, {"min", "min"},
    {"mm", "mm"},         {"ms", "ms"},
    {"oct", "oct"},       {"pc", "%"},
    {"s", "s"},           {"semitone12TET", "semi"},
};

// A symbol found in the loaded data wins; the table is only the fallback. Null, a blank node
// without a symbol and a URI outside the vocabulary all give an empty string, which text() shows
// as a bare number.
std::string unitSymbol(LilvWorld* world, const LilvNode* unit) {
  if (!unit) return {};
  Lv2Node symbolKey(lilv_new_uri(world, LV2_UNITS__symbol));
  if (LilvNode* symbol = lilv_world_get(world, unit, symbolKey.get(), nullptr)) {
    std::string text = lv2Text(symbol);
    lilv_node_free(symbol);
    return text;
  }
  if (!lilv_node_is_uri(unit)) return {};
  const std::string uri = lv2Text(unit);
  const std::string prefix = LV2_UNITS_PREFIX;
  if (uri.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string name = uri.substr(prefix.size());
  for (const UnitSymbol& u : kUnits)
    if (name == u.name) return u.symbol;
  return {};
}

bool finite(float v) { return std::isfinite(v); }

// Makes the port's range usable (maximum > minimum) with the default inside
// it, from the data's values (any of them may be missing: NaN).
void setRange(Lv2Port& p, float minimum, float maximum, float defaultValue) {
  p.minimum = finite(minimum) ? minimum : 0.0f;
  // A toggle without a maximum becomes 0 to 1 even when its minimum is missing too; any other port
  // gets a span of one above its minimum.
  p.maximum = finite(maximum) ? maximum : (p.toggled ? 1.0f : p.minimum + 1.0f);
  // Equal or reversed bounds would have normalise() divide by zero or clamp between crossed
  // limits, so 5 to 5 becomes 5 to 6.
  if (!(p.maximum > p.minimum)) p.maximum = p.minimum + 1.0f;
  // Comes after both bounds are settled, because std::clamp needs them in order.
  p.defaultValue = std::clamp(finite(defaultValue) ? defaultValue : p.minimum, p.minimum, p.maximum);
  // A logarithmic scale needs a range on one side of zero.
  p.logarithmic = p.logarithmicProperty && p.minimum > 0.0f;
}

}  // namespace

// --- one port ---

int32_t Lv2Port::steps() const {
  // Counts the intervals between values, not the values: four scale points give 3, an integer port
  // from 0 to 127 gives 127, and 0 means continuous. Toggled is tested before enumeration here and
  // in both conversions, so the three agree on a port that has both properties.
  if (toggled) return 1;
  if (enumeration && scalePoints.size() > 1) return static_cast<int32_t>(scalePoints.size() - 1);
  if (integer) return static_cast<int32_t>(std::lround(maximum - minimum));
  return 0;
}

double Lv2Port::normalise(float value) const {
  if (!finite(value)) return 0.0;
  if (toggled) return value > 0.0f ? 1.0 : 0.0;
  if (enumeration && scalePoints.size() > 1) {
    // The nearest point's place among the points.
    size_t best = 0;
    // The strict comparison keeps the lower point on a tie. With points 0, 1 and 5, a value of 4
    // is nearest to the last and gives 1.0, while 3 lies midway between 1 and 5 and gives 0.5.
    for (size_t i = 1; i < scalePoints.size(); ++i)
      if (std::fabs(scalePoints[i].first - value) < std::fabs(scalePoints[best].first - value)) best = i;
    return static_cast<double>(best) / static_cast<double>(scalePoints.size() - 1);
  }
  const double v = std::clamp<double>(value, minimum, maximum);
  // Equal ratios take equal distances: in a range of 20 to 20000, 200 is one of three decades up
  // and gives about 0.33. The division and logarithm hold because setRange() sets logarithmic only
  // for a minimum above zero.
  if (logarithmic) return std::log(v / minimum) / std::log(static_cast<double>(maximum) / minimum);
  return (v - minimum) / (static_cast<double>(maximum) - minimum);
}

float Lv2Port::denormalise(double normalised) const {
  // The clamp also keeps the scale point index below within bounds.
  const double n = std::isfinite(normalised) ? std::clamp(normalised, 0.0, 1.0) : 0.0;
  // Off is never negative and on is always above zero, the side normalise() tests for: a toggle
  // from -1 to 1 gives 0 and 1.
  if (toggled) return n >= 0.5 ? (maximum > 0.0f ? maximum : 1.0f) : (minimum < 0.0f ? 0.0f : minimum);
  if (enumeration && scalePoints.size() > 1) {
    return scalePoints[static_cast<size_t>(std::lround(n * static_cast<double>(scalePoints.size() - 1)))].first;
  }
  // The logarithmic branch undoes the one in normalise(): 0.5 in a range of 20 to 20000 gives
  // about 632, the geometric middle.
  double v = logarithmic ? minimum * std::pow(static_cast<double>(maximum) / minimum, n)
                         : minimum + n * (static_cast<double>(maximum) - minimum);
  // Rounds before the clamp, since rounding can step over a fractional bound: 2.5 as a maximum
  // rounds to 3 and is brought back to 2.5.
  if (integer) v = std::round(v);
  return static_cast<float>(std::clamp<double>(v, minimum, maximum));
}

// A scale point's label is used only when the value equals the point exactly; a value between
// points is shown as a number.
std::string Lv2Port::text(float value) const {
  for (const auto& [point, label] : scalePoints)
    if (point == value) return label;
  if (toggled) return value > 0.0f ? "On" : "Off";
  // Fewer decimals as the number grows, as a control's display does.
  const double a = std::fabs(value);
  // The size is judged before rounding, so 123.4 shows as 123 and 12.34 as 12.3, but 9.999 still
  // gets two decimals and shows as 10.00.
  const char* format = integer || a >= 100.0 ? "%.0f" : a >= 10.0 ? "%.1f" : "%.2f";
  char number[64];
  std::snprintf(number, sizeof number, format, integer ? std::round(double{value}) : double{value});
  std::string text = number;
  // A small negative such as -0.001 prints as -0.00; the sign is dropped.
  if (text == "-0" || text == "-0.0" || text == "-0.00") text.erase(0, 1);
  if (!units.empty()) text += (units == "%" ? "" : " ") + units;
  return text;
}

// --- the set ---

bool Lv2Ports::read(LilvWorld* world, const LilvPlugin* plugin, std::string& error) {
  auto uri = [&](const char* text) { return Lv2Node(lilv_new_uri(world, text)); };
  const Lv2Node audio = uri(LV2_CORE__AudioPort), control = uri(LV2_CORE__ControlPort), cv = uri(LV2_CORE__CVPort),
                atom = uri(LV2_ATOM__AtomPort), input = uri(LV2_CORE__InputPort), output = uri(LV2_CORE__OutputPort),
                optional = uri(LV2_CORE__connectionOptional), sideChain = uri(LV2_CORE_PREFIX "isSideChain"),
                toggled = uri(LV2_CORE__toggled), integer = uri(LV2_CORE__integer),
                enumeration = uri(LV2_CORE__enumeration), logarithmic = uri(LV2_PORT_PROPS__logarithmic),
                reportsLatency = uri(LV2_CORE__reportsLatency), designation = uri(LV2_CORE__designation),
                latency = uri(LV2_CORE__latency), unitKey = uri(LV2_UNITS__unit), midiEvent = uri(LV2_MIDI__MidiEvent),
                position = uri(LV2_TIME__Position), minimumSize = uri(LV2_RESIZE_PORT__minimumSize),
                sampleRate = uri(LV2_CORE__sampleRate);

  const uint32_t count = lilv_plugin_get_num_ports(plugin);
  std::vector<float> mins(count), maxs(count), defs(count);
  lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
  ports_.assign(count, Lv2Port{});
  controls_.assign(count, 0.0f);
  audioIns_.clear();
  audioOuts_.clear();
  // -1 means no such port. Each of the three keeps the first port that qualifies.
  midiIn_ = timeIn_ = latency_ = -1;
  // Zero tells the next setSampleRate() that it is the first since this read, so it installs
  // defaults instead of keeping values.
  rate_ = 0.0;

  for (uint32_t i = 0; i < count; ++i) {
    const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, i);
    Lv2Port& p = ports_[i];
    p.index = i;
    p.symbol = lv2Text(lilv_port_get_symbol(plugin, lp));
    if (LilvNode* name = lilv_port_get_name(plugin, lp)) {
      p.name = lv2Text(name);
      lilv_node_free(name);
    }
    if (p.name.empty()) p.name = p.symbol;
    const bool isInput = lilv_port_is_a(plugin, lp, input.get());
    const bool isOutput = lilv_port_is_a(plugin, lp, output.get());
    auto has = [&](const Lv2Node& property) { return lilv_port_has_property(plugin, lp, property.get()); };

    if (lilv_port_is_a(plugin, lp, audio.get()) && (isInput || isOutput)) {
      p.kind = isInput ? Lv2Port::Kind::AudioIn : Lv2Port::Kind::AudioOut;
      p.sideChain = has(sideChain);
      // Side chains stay out of the main lists but keep their audio kind, so prepare() and
      // connect() still give them a buffer.
      if (!p.sideChain) (isInput ? audioIns_ : audioOuts_).push_back(i);
    } else if (lilv_port_is_a(plugin, lp, control.get()) && (isInput || isOutput)) {
      p.kind = isInput ? Lv2Port::Kind::ControlIn : Lv2Port::Kind::ControlOut;
      p.toggled = has(toggled);
      p.integer = has(integer);
      p.enumeration = has(enumeration);
      p.logarithmicProperty = has(logarithmic);
      p.rateRelative = has(sampleRate);
      // The unscaled data is kept because setSampleRate() starts from it each time; scaling an
      // already scaled range would compound the rates.
      p.dataMinimum = mins[i];
      p.dataMaximum = maxs[i];
      p.dataDefault = defs[i];
      setRange(p, mins[i], maxs[i], defs[i]);
      LilvNodes* points = lilv_port_get_scale_points(plugin, lp);
      LILV_FOREACH(scale_points, s, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, s);
        const LilvNode* value = lilv_scale_point_get_value(point);
        // A point without a numeric value is skipped, as it has no place in the order that the
        // sort below makes.
        if (lilv_node_is_float(value) || lilv_node_is_int(value))
          p.scalePoints.emplace_back(lilv_node_as_float(value), lv2Text(lilv_scale_point_get_label(point)));
      }
      lilv_scale_points_free(points);
      // normalise() and denormalise() use a point's position as its value's place in the range, so
      // the points must rise.
      std::sort(p.scalePoints.begin(), p.scalePoints.end());
      if (LilvNode* unit = lilv_port_get(plugin, lp, unitKey.get())) {
        p.units = unitSymbol(world, unit);
        lilv_node_free(unit);
      }
      if (isOutput) {
        LilvNode* designated = lilv_port_get(plugin, lp, designation.get());
        // A plug-in may mark its latency output by a port property or by designation; either
        // counts.
        p.reportsLatency = has(reportsLatency) || (designated && lilv_node_equals(designated, latency.get()));
        if (designated) lilv_node_free(designated);
        if (p.reportsLatency && latency_ < 0) latency_ = static_cast<int>(i);
      }
      controls_[i] = p.defaultValue;
    } else if (lilv_port_is_a(plugin, lp, atom.get()) && (isInput || isOutput)) {
      p.kind = isInput ? Lv2Port::Kind::AtomIn : Lv2Port::Kind::AtomOut;
      p.midi = lilv_port_supports_event(plugin, lp, midiEvent.get());
      p.time = lilv_port_supports_event(plugin, lp, position.get());
      p.atomBytes = kDefaultAtomBytes;
      if (LilvNode* size = lilv_port_get(plugin, lp, minimumSize.get())) {
        // The size asked for can only raise the default, and the sign test keeps a negative number
        // from turning into a huge unsigned one.
        if (lilv_node_is_int(size) && lilv_node_as_int(size) > 0)
          p.atomBytes = std::max<uint32_t>(p.atomBytes, static_cast<uint32_t>(lilv_node_as_int(size)));
        lilv_node_free(size);
      }
      // One port that takes both MIDI and time positions fills both roles.
      if (isInput && p.midi && midiIn_ < 0) midiIn_ = static_cast<int>(i);
      if (isInput && p.time && timeIn_ < 0) timeIn_ = static_cast<int>(i);
    } else if (lilv_port_is_a(plugin, lp, cv.get())) {
      p.kind = Lv2Port::Kind::Cv;
    } else if (!has(optional)) {
      // A port that isn't optional must be connected, so the plug-in is refused. The ports after
      // this one are left unread.
      error = "This plugin has a kind of port the bridge cannot connect (" + p.symbol + ").";
      return false;
    }
  }
  return true;
}

void Lv2Ports::setSampleRate(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return;
  const bool first = rate_ == 0.0;
  rate_ = rate;
  for (Lv2Port& p : ports_) {
    if (!p.rateRelative || (p.kind != Lv2Port::Kind::ControlIn && p.kind != Lv2Port::Kind::ControlOut)) continue;
    const auto scaled = [rate](float fraction) { return static_cast<float>(fraction * rate); };
    // A default inside the fractions' range is a fraction too; many plug-ins
    // give theirs in Hz instead (a centre of 440 beside a maximum of 0.4),
    // which is kept as it is, within the range in Hz.
    const bool fractionalDefault = finite(p.dataDefault) && finite(p.dataMinimum) && finite(p.dataMaximum) &&
                                   p.dataDefault >= p.dataMinimum && p.dataDefault <= p.dataMaximum;
    // Missing bounds stay NaN through the scaling, and setRange() fills them in.
    setRange(p, scaled(p.dataMinimum), scaled(p.dataMaximum),
             fractionalDefault ? scaled(p.dataDefault) : p.dataDefault);
    if (p.kind != Lv2Port::Kind::ControlIn) continue;  // the plug-in writes its outputs
    float& value = controls_[p.index];
    // Later calls keep the current value in its own unit: with a maximum of 0.4, 19000 fits at
    // 48000 (limit 19200) but drops to 17640 at 44100.
    value = first || !finite(value) ? p.defaultValue : std::clamp(value, p.minimum, p.maximum);
  }
}

// Null when no port matches. The pointer is into the table, so it doesn't outlive the next read().
const Lv2Port* Lv2Ports::bySymbol(const std::string& symbol) const {
  for (const Lv2Port& p : ports_)
    if (p.symbol == symbol) return &p;
  return nullptr;
}

// The smallest atom buffer, input or output, so that the size holds for every atom port; the
// default when there are none.
uint32_t Lv2Ports::sequenceBytes() const {
  uint32_t smallest = 0;
  for (const Lv2Port& p : ports_)
    if (p.atomBytes > 0 && (smallest == 0 || p.atomBytes < smallest)) smallest = p.atomBytes;
  return smallest == 0 ? kDefaultAtomBytes : smallest;
}

void Lv2Ports::prepare(uint32_t maxBlock) {
  buffers_.assign(ports_.size(), {});
  atoms_.assign(ports_.size(), {});
  for (const Lv2Port& p : ports_) {
    switch (p.kind) {
      case Lv2Port::Kind::AudioIn:
      case Lv2Port::Kind::AudioOut:
      case Lv2Port::Kind::Cv:
        buffers_[p.index].assign(maxBlock, 0.0f);
        break;
      case Lv2Port::Kind::AtomIn:
      case Lv2Port::Kind::AtomOut:
        // Rounds up to whole 8-byte units, so 100 bytes take 13 of them.
        atoms_[p.index].assign((p.atomBytes + 7) / 8, 0);
        break;
      default:
        break;
    }
  }
}

void Lv2Ports::connect(LilvInstance* instance) {
  for (const Lv2Port& p : ports_) {
    void* where = nullptr;
    switch (p.kind) {
      case Lv2Port::Kind::AudioIn:
      case Lv2Port::Kind::AudioOut:
      case Lv2Port::Kind::Cv:
        where = buffers_.empty() || buffers_[p.index].empty() ? nullptr : buffers_[p.index].data();
        break;
      // The plug-in reads and writes the entry in controls_ directly, so changing a value there
      // needs no new connection.
      case Lv2Port::Kind::ControlIn:
      case Lv2Port::Kind::ControlOut:
        where = &controls_[p.index];
        break;
      case Lv2Port::Kind::AtomIn:
      case Lv2Port::Kind::AtomOut:
        where = atoms_.empty() || atoms_[p.index].empty() ? nullptr : atoms_[p.index].data();
        break;
      case Lv2Port::Kind::Unused:
        break;
    }
    // Every port is passed on, with null for one that has no buffer.
    lilv_instance_connect_port(instance, p.index, where);
  }
}

// Needs the buffers from prepare(). A run overwrites the output headers, so they have to be
// written again before the next.
void Lv2Ports::resetAtoms(LV2_URID sequenceType, LV2_URID chunkType) {
  for (const Lv2Port& p : ports_) {
    if (p.kind != Lv2Port::Kind::AtomIn && p.kind != Lv2Port::Kind::AtomOut) continue;
    LV2_Atom_Sequence* seq = sequence(p.index);
    if (p.kind == Lv2Port::Kind::AtomIn) {
      // A size of just the body means no events; writers append after it and grow the size. Unit 0
      // below means that event times are in frames.
      seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
      seq->atom.type = sequenceType;
      seq->body.unit = 0;
      seq->body.pad = 0;
    } else {
      // An output is handed over as a chunk of the space the plug-in may fill.
      seq->atom.size = p.atomBytes - sizeof(LV2_Atom);
      // The size set above excludes the 8-byte atom header itself: a buffer of 8192 bytes offers
      // 8184.
      seq->atom.type = chunkType;
    }
  }
}

}  // namespace kelp::bridge
