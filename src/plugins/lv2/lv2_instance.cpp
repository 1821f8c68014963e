#include "plugins/lv2/lv2_instance.h"

#include "formats/format_facts.h"
#include "formats/state_blob.h"
#include "plugins/block_check.h"
#include "plugins/block_work.h"
#include "plugins/lv2/lv2_bundle_files.h"
#include "plugins/lv2/lv2_format.h"
#include "plugins/lv2/lv2_state.h"
#include "plugins/plugin_formats.h"

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/worker/worker.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

namespace kelp::bridge {

namespace {

// Whether the library's descriptor list makes the plug-in of this URI. A
// library that lists its plug-ins otherwise (lv2_lib_descriptor) is left to
// lilv.
bool holdsPlugin(const ProgramFile& library, const std::string& uri) {
  const auto list = reinterpret_cast<LV2_Descriptor_Function>(library.symbol("lv2_descriptor"));
  if (!list) return true;
  for (uint32_t i = 0;; ++i) {
    const LV2_Descriptor* d = list(i);
    if (!d) return false;
    if (d->URI && uri == d->URI) return true;
  }
}

const char* const kOutsideFolders = "These settings name a file outside the folders the bridge may read.";
const char* const kRejected = "The plugin rejected the saved settings.";
const char* const kFilesTooLarge = "The plugin's files for these settings are too large to save.";
const char* const kFilesUnsaved = "The plugin keeps files for these settings that the bridge cannot save.";

enum class Read { Ok, TooLarge, Failed };

// The regular file at path, opened without following a link or waiting on a
// device, when it holds at most `limit` bytes.
Read readFile(const std::filesystem::path& path, size_t limit, std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Read::Failed;
  struct stat info {};
  Read result = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? Read::Ok : Read::Failed;
  uint8_t chunk[65536];
  while (result == Read::Ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Read::Failed;
    if (n <= 0) break;
    if (static_cast<size_t>(n) > limit - data.size())
      result = Read::TooLarge;
    else
      data.insert(data.end(), chunk, chunk + n);
  }
  ::close(fd);
  return result;
}

}  // namespace

PluginInstancePtr createLv2(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                            const ProcessSetup& setup) {
  return Lv2Instance::create(descriptor, std::move(callbacks), error, stateFolders(), setup);
}

Lv2Instance::Lv2Instance(const PluginDescriptor& descriptor, Callbacks callbacks)
    : descriptor_(descriptor), callbacks_(std::move(callbacks)) {}

std::unique_ptr<Lv2Instance> Lv2Instance::create(const PluginDescriptor& descriptor, Callbacks callbacks,
                                                 std::string& error, const std::vector<std::string>& stateFolders,
                                                 const ProcessSetup& setup) {
  std::unique_ptr<Lv2Instance> self(new Lv2Instance(descriptor, std::move(callbacks)));
  // The bundle may have changed since it was scanned: its files are checked
  // again before lilv reads them here, and the plug-in's data must parse.
  if (!descriptor.path.empty()) {
    if (const std::string refused = checkLv2BundleFiles(descriptor.path); !refused.empty()) {
      error = refused == kLv2ManifestUnreadable
                  ? "This plugin's bundle could not be read. Scan again to see what is installed."
                  : "This plugin's bundle holds a file the bridge will not read (" + refused + ").";
      return nullptr;
    }
    self->world_.loadBundle(descriptor.path);
  }
  self->plugin_ = self->world_.plugin(descriptor.uid);
  if (!self->plugin_) {
    error = "This plugin is not in its bundle any more. Scan again to see what is installed.";
    return nullptr;
  }
  const LilvNodes* data = lilv_plugin_get_data_uris(self->plugin_);
  LILV_FOREACH(nodes, i, data) {
    const std::string file = lv2FileUriPath(lv2Text(lilv_nodes_get(data, i)));
    const Lv2DataFile checked = checkLv2DataFile(file);
    if (!checked.refused.empty()) {
      error = "This plugin's bundle holds a file the bridge will not read (" + file + checked.refused + ").";
      return nullptr;
    }
    if (!checked.parses) {
      error = "This plugin's data could not be read. Scan again to see what is installed.";
      return nullptr;
    }
  }
  const std::string library = lv2FilePath(lilv_plugin_get_library_uri(self->plugin_));
  std::error_code ignored;
  if (library.empty() || !std::filesystem::is_regular_file(library, ignored)) {
    error = "This plugin's program file is missing. It may need to be installed again.";
    return nullptr;
  }
  self->library_ = ProgramFile::open(library, error);
  if (!self->library_) return nullptr;
  if (!holdsPlugin(*self->library_, descriptor.uid)) {
    // Data that names a plug-in its library does not make (a package whose
    // Turtle lists more than its build has): no installer or authorisation
    // would help, as "did not start" would suggest.
    error = "This plugin is not in its program file. It may need to be installed again.";
    return nullptr;
  }
  if (!self->ports_.read(self->world_.get(), self->plugin_, error)) return nullptr;
  const std::string missing = Lv2Features::firstMissing(self->plugin_);
  if (!missing.empty()) {
    error = "This plugin needs a host feature the bridge does not offer: " + missing + ".";
    return nullptr;
  }

  Lv2UridMap& u = self->urids_;
  self->sequenceType_ = u.map(LV2_ATOM__Sequence);
  self->chunkType_ = u.map(LV2_ATOM__Chunk);
  self->midiType_ = u.map(LV2_MIDI__MidiEvent);
  self->floatType_ = u.map(LV2_ATOM__Float);
  self->intType_ = u.map(LV2_ATOM__Int);
  self->longType_ = u.map(LV2_ATOM__Long);
  self->doubleType_ = u.map(LV2_ATOM__Double);
  self->positionType_ = u.map(LV2_TIME__Position);
  self->frameKey_ = u.map(LV2_TIME__frame);
  self->speedKey_ = u.map(LV2_TIME__speed);
  self->bpmKey_ = u.map(LV2_TIME__beatsPerMinute);
  self->barBeatKey_ = u.map(LV2_TIME__barBeat);
  self->barKey_ = u.map(LV2_TIME__bar);
  self->beatsPerBarKey_ = u.map(LV2_TIME__beatsPerBar);
  self->beatUnitKey_ = u.map(LV2_TIME__beatUnit);
  lv2_atom_forge_init(&self->forge_, u.mapFeature());

  const size_t count = self->ports_.ports().size();
  self->uiWrites_ = std::make_unique<std::atomic<float>[]>(count);
  self->shown_ = std::make_unique<std::atomic<float>[]>(count);
  for (size_t i = 0; i < count; ++i) self->uiWrites_[i].store(NAN);
  self->order_.resize(kMaxFrameEvents);
  const auto words = [](const Lv2MessageRing& ring) { return (ring.maxMessage() + 7) / 8; };
  self->fromUi_.resize(words(self->toPlugin_));
  self->inbound_.resize(words(self->toPlugin_));
  self->outbound_.resize(words(self->toUi_));
  self->toEditor_.resize(words(self->toUi_));

  self->features_ = std::make_unique<Lv2Features>(u, descriptor.name.empty() ? descriptor.uid : descriptor.name);
  self->features_->allowFolders(lv2FilePath(lilv_plugin_get_bundle_uri(self->plugin_)), stateFolders);
  if (!self->instantiate(setup.sampleRate, setup.maxBlock, error)) return nullptr;

  // state:loadDefaultState: the plug-in's own default settings, which its
  // data describes and the host is to apply once it exists.
  Lv2Node loadDefault(lilv_new_uri(self->world_.get(), LV2_STATE__loadDefaultState));
  if (lilv_plugin_has_feature(self->plugin_, loadDefault.get())) {
    const Lv2State defaults = Lv2State::defaultOf(self->world_.get(), self->plugin_, u);
    if (defaults && !self->restore(defaults, true, error)) return nullptr;
  }
  self->heard_.assign(count, 0.0);
  for (const Lv2Port& p : self->ports_.ports())
    if (p.kind == Lv2Port::Kind::ControlIn) self->heard_[p.index] = p.normalise(self->ports_.control(p.index));
  self->showControls();
  return self;
}

Lv2Instance::~Lv2Instance() {
  closeEditor();
  release();
}

bool Lv2Instance::instantiate(double sampleRate, uint32_t maxBlock, std::string& error) {
  features_->setBlock(sampleRate, maxBlock, ports_.sequenceBytes());
  worker_ = std::make_unique<Lv2Worker>();
  instance_ = lilv_plugin_instantiate(plugin_, sampleRate, features_->forInstantiate(worker_->schedule()));
  if (!instance_) {
    worker_.reset();
    error = kDidNotStartText;
    return false;
  }
  const auto* work =
      static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
  worker_->attach(work, lilv_instance_get_handle(instance_));
  rate_ = sampleRate;
  maxBlock_ = maxBlock;
  ports_.setSampleRate(sampleRate);
  everActivated_ = false;
  ports_.prepare(maxBlock);
  ports_.connect(instance_);
  inputs_.clear();
  outputs_.clear();
  for (uint32_t index : ports_.audioIns()) inputs_.push_back(ports_.audio(index));
  for (uint32_t index : ports_.audioOuts()) outputs_.push_back(ports_.audio(index));
  return true;
}

void Lv2Instance::release() {
  deactivate();
  if (instance_ && !everActivated_) {
    // Plug-ins written for hosts that always activate free in cleanup what
    // activate made; an instance that was never prepared is switched on and
    // off once first, which the format allows at any time.
    lilv_instance_activate(instance_);
    lilv_instance_deactivate(instance_);
  }
  worker_.reset();  // its thread may be inside the plug-in's work()
  if (instance_) lilv_instance_free(instance_);
  instance_ = nullptr;
  preparedMax_ = 0;
}

// LV2 lets work() run beside run() but beside no activation change: each
// change waits for the work under way, and no work starts during it.
bool Lv2Instance::activate(std::string& /*error*/) {
  const Lv2Worker::Quiet quiet(*worker_);
  lilv_instance_activate(instance_);
  active_ = true;
  everActivated_ = true;
  return true;
}

void Lv2Instance::deactivate() {
  if (active_ && instance_) {
    const Lv2Worker::Quiet quiet(*worker_);
    lilv_instance_deactivate(instance_);
  }
  active_ = false;
}

void Lv2Instance::reactivate() {
  const Lv2Worker::Quiet quiet(*worker_);
  lilv_instance_deactivate(instance_);
  lilv_instance_activate(instance_);
}

bool Lv2Instance::prepare(const ProcessSetup& setup, std::string& error) {
  const double sampleRate = setup.sampleRate;
  const uint32_t maxBlock = setup.maxBlock;
  applyUiWrites();
  deactivate();
  preparedMax_ = 0;
  // The instantiation promised the plug-in blocks of at most maxBlock_
  // frames at rate_: a smaller block keeps that promise.
  if (!instance_ || sampleRate != rate_ || maxBlock > maxBlock_) {
    // A new instantiation, which gets the old one's settings (its own state
    // and the control values). An open editor shows the old instance, so it
    // is closed first and opened again on the new one.
    const bool reopen = editor_.isOpen();
    closeEditor();
    // After a failed instantiation only the control values are left to carry.
    const Lv2State settings = instance_ ? Lv2State::fromInstance(plugin_, instance_, urids_, &Lv2Instance::portValue,
                                                                 this, features_->forState(worker_->schedule()))
                                        : Lv2State();
    release();
    if (!instantiate(sampleRate, maxBlock, error)) return false;
    if (settings && !restore(settings, true, error)) return false;
    if (reopen) {
      std::string ignored;
      openEditor(editorTitle_, ignored);
    }
    // A new rate moves the range of a control in fractions of it; its value
    // stayed in Hz, so its normalised position moved and the client hears of
    // it as of any change the plug-in makes.
    bool moved = false;
    for (const Lv2Port& p : ports_.ports())
      if (p.kind == Lv2Port::Kind::ControlIn && p.normalise(ports_.control(p.index)) != heard_[p.index]) moved = true;
    if (moved && callbacks_.paramsChanged) callbacks_.paramsChanged();
  }
  // LV2 has no word for offline processing: such blocks run as live ones.
  setup_ = setup;
  positionDue_ = true;
  if (!activate(error)) return false;
  if (const Lv2Port* latency = ports_.latencyOut()) {
    // LV2 plug-ins write their latency in run(): one silent block tells it,
    // and switching off and on again forgets the block. The block has the
    // longest length the stream will use, for a plug-in's latency may
    // depend on it; and some plug-ins answer a new length by rebuilding
    // their state in their worker without guarding it from a run() beside
    // it, so that rebuild ends here, before the stream, whose blocks of
    // that length then cause none.
    for (uint32_t index : ports_.audioIns()) std::fill_n(ports_.audio(index), maxBlock, 0.0f);
    for (const Lv2Port& p : ports_.ports())
      if (p.sideChain) std::fill_n(ports_.audio(p.index), maxBlock, 0.0f);
    run(maxBlock);
    reportedLatency_ = ports_.control(latency->index);
    worker_->waitIdle(kProbeWorkMs);
    reactivate();
  }
  preparedMax_ = maxBlock;
  showControls();
  return true;
}

// The bare run for the latency probe. process() goes through the same steps, with the block's
// input written in between.
void Lv2Instance::run(uint32_t frames) {
  ports_.resetAtoms(sequenceType_, chunkType_);
  worker_->deliverResponses();
  lilv_instance_run(instance_, frames);
  worker_->endRun();
}

// The flag is cleared before the slots are read, while writeControl stores the value before it
// sets the flag. A write that lands during the sweep is therefore taken now or found by the next
// call. Several moves of one control between two calls leave only the last.
void Lv2Instance::applyUiWrites() {
  if (!uiWritten_.exchange(false)) return;
  for (const Lv2Port& p : ports_.ports()) {
    if (p.kind != Lv2Port::Kind::ControlIn) continue;
    const float v = uiWrites_[p.index].exchange(NAN);
    if (!std::isnan(v)) ports_.control(p.index) = std::clamp(v, p.minimum, p.maximum);
  }
}

void Lv2Instance::showControls() {
  for (const Lv2Port& p : ports_.ports())
    if (p.kind == Lv2Port::Kind::ControlIn || p.kind == Lv2Port::Kind::ControlOut)
      shown_[p.index].store(ports_.control(p.index), std::memory_order_relaxed);
}

void Lv2Instance::writePosition(int64_t samplePosition) {
  const Lv2Port* port = ports_.timeIn();
  if (!port) return;
  LV2_Atom_Sequence* seq = ports_.sequence(port->index);
  // The event's frame, then the object the forge writes after it.
  alignas(8) uint8_t event[256];
  std::memset(event, 0, sizeof(LV2_Atom_Event));
  LV2_Atom_Forge forge = forge_;
  lv2_atom_forge_set_buffer(&forge, event + offsetof(LV2_Atom_Event, body), sizeof event - sizeof(int64_t));
  const TimeSignature signature = setup_.timeSignature;
  const MusicalPosition at = musicalPosition(samplePosition, rate_, setup_.tempo, signature);
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(&forge, &frame, 0, positionType_);
  lv2_atom_forge_key(&forge, frameKey_);
  lv2_atom_forge_long(&forge, samplePosition);
  lv2_atom_forge_key(&forge, speedKey_);
  lv2_atom_forge_float(&forge, 1.0f);
  lv2_atom_forge_key(&forge, bpmKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(beatsPerMinute(setup_.tempo, signature)));
  lv2_atom_forge_key(&forge, barKey_);
  lv2_atom_forge_long(&forge, at.bar);
  lv2_atom_forge_key(&forge, barBeatKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(at.beatInBar));
  lv2_atom_forge_key(&forge, beatsPerBarKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(signature.numerator));
  lv2_atom_forge_key(&forge, beatUnitKey_);
  lv2_atom_forge_int(&forge, signature.denominator);
  lv2_atom_forge_pop(&forge, &frame);
  lv2_atom_sequence_append_event(seq, port->atomBytes - sizeof(LV2_Atom),
                                 reinterpret_cast<const LV2_Atom_Event*>(event));
}

void Lv2Instance::writeNotes(const ProcessBlock& block) {
  const Lv2Port* port = ports_.midiIn();
  if (!port || block.events.empty()) return;
  // A sequence is in time order; the block's events may not be.
  const size_t n = timeOrder(block.events, order_);
  LV2_Atom_Sequence* seq = ports_.sequence(port->index);
  const uint32_t capacity = port->atomBytes - sizeof(LV2_Atom);
  const uint32_t last = block.frames > 0 ? block.frames - 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    const NoteEvent& note = block.events[order_[i]];
    struct {
      LV2_Atom_Event event;
      uint8_t message[8];
    } midi{};
    midi.event.time.frames = std::min(note.offset, last);
    midi.event.body.type = midiType_;
    midi.event.body.size = 3;
    const std::array<uint8_t, 3> message = midiMessage(note);
    std::memcpy(midi.message, message.data(), message.size());
    if (!lv2_atom_sequence_append_event(seq, capacity, &midi.event)) break;  // beyond the buffer: dropped
  }
}

// Moves waiting editor messages into the atom inputs, oldest first. One that fits the port but not
// the room left in this block stays in inbound_ and is tried first in the next, which keeps the
// order.
void Lv2Instance::writeUiMessages() {
  for (;;) {
    if (!inboundWaiting_) {
      uint32_t size = 0;
      if (!toPlugin_.read(inbound_.data(), size)) return;
      // The port number must be saved before the event time is written, because both use the first
      // eight bytes of the message.
      std::memcpy(&inboundPort_, inbound_.data(), sizeof inboundPort_);
      // The header becomes the event's time: frame 0.
      reinterpret_cast<LV2_Atom_Event*>(inbound_.data())->time.frames = 0;
      inboundWaiting_ = true;
    }
    const auto* event = reinterpret_cast<const LV2_Atom_Event*>(inbound_.data());
    const Lv2Port* port = ports_.port(inboundPort_);
    const uint32_t capacity = port ? port->atomBytes - static_cast<uint32_t>(sizeof(LV2_Atom)) : 0;
    // The room the event takes in an otherwise empty sequence. A 3-byte body needs 8 for the
    // sequence body plus 16 + 3 padded to 24, so 32 bytes.
    const uint64_t needed =
        sizeof(LV2_Atom_Sequence_Body) + lv2_atom_pad_size(sizeof(LV2_Atom_Event) + event->body.size);
    if (!port || port->kind != Lv2Port::Kind::AtomIn || needed > capacity) {
      // Never fits: waiting would hold up every later message.
      inboundWaiting_ = false;
      droppedToPlugin_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!lv2_atom_sequence_append_event(ports_.sequence(inboundPort_), capacity, event)) return;  // next block
    inboundWaiting_ = false;
  }
}

// Copies the plug-in's output events into toUi_ without waiting: one that is too large or finds
// the ring full is dropped and counted. While no editor listens nothing is copied, so the ring
// does not fill with stale messages.
void Lv2Instance::readPluginMessages() {
  if (!uiListening_.load(std::memory_order_acquire)) return;
  auto* staged = reinterpret_cast<uint8_t*>(outbound_.data());
  for (const Lv2Port& p : ports_.ports()) {
    if (p.kind != Lv2Port::Kind::AtomOut) continue;
    const LV2_Atom_Sequence* seq = ports_.sequence(p.index);
    if (seq->atom.type != sequenceType_) continue;  // the plug-in left the chunk: nothing written
    // The plug-in's own size, never beyond the buffer.
    const uint32_t size = std::min<uint32_t>(seq->atom.size, p.atomBytes - static_cast<uint32_t>(sizeof(LV2_Atom)));
    if (size < sizeof(LV2_Atom_Sequence_Body)) continue;
    const auto* end = reinterpret_cast<const uint8_t*>(&seq->body) + size;
    for (const LV2_Atom_Event* ev = lv2_atom_sequence_begin(&seq->body);
         !lv2_atom_sequence_is_end(&seq->body, size, ev); ev = lv2_atom_sequence_next(ev)) {
      const auto* at = reinterpret_cast<const uint8_t*>(ev);
      // The header must fit before body.size is read and before the second subtraction, which
      // would otherwise wrap to a huge unsigned number.
      if (static_cast<size_t>(end - at) < sizeof(LV2_Atom_Event) ||
          static_cast<size_t>(end - at) - sizeof(LV2_Atom_Event) < ev->body.size)
        break;  // an event running past the plug-in's size
      // Summed in 64 bits so that a huge body.size cannot wrap to a small total. A 3-byte event
      // takes 8 + 8 + 3 = 19 bytes.
      const uint64_t bytes = 8 + sizeof(LV2_Atom) + uint64_t{ev->body.size};
      if (bytes > toUi_.maxMessage()) {
        droppedToUi_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The port number fills the first four bytes and the atom starts at byte 8, the layout that
      // readAtoms takes apart again.
      std::memcpy(staged, &p.index, sizeof p.index);
      std::memcpy(staged + 8, &ev->body, sizeof(LV2_Atom) + ev->body.size);
      if (!toUi_.write(staged, static_cast<uint32_t>(bytes))) droppedToUi_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool Lv2Instance::process(ProcessBlock& block, std::string& error) {
  if (!blockFits(block, preparedMax_ != 0 && active_, preparedMax_, error)) return false;
  if (block.reset) {
    reactivate();
    positionDue_ = true;
  }
  applyUiWrites();

  const size_t frames = block.frames;
  fanIn(block, inputs_);
  for (const Lv2Port& p : ports_.ports())
    if (p.sideChain) std::fill_n(ports_.audio(p.index), frames, 0.0f);

  ports_.resetAtoms(sequenceType_, chunkType_);
  if (positionDue_ || block.samplePosition != nextPosition_) writePosition(block.samplePosition);
  positionDue_ = false;
  nextPosition_ = block.samplePosition + static_cast<int64_t>(frames);
  // The UI's messages at frame 0 before the notes, which keeps a sequence
  // they share in time order.
  writeUiMessages();
  writeNotes(block);
  worker_->deliverResponses();
  lilv_instance_run(instance_, block.frames);
  worker_->endRun();
  readPluginMessages();

  fanOut(outputs_, block);
  showControls();
  checkLatency();
  return true;
}

// The new value is stored before the callback, so a latencySamples() call made from inside it
// already gets the new figure.
void Lv2Instance::checkLatency() {
  const Lv2Port* latency = ports_.latencyOut();
  if (!latency) return;
  const float now = ports_.control(latency->index);
  if (now == reportedLatency_) return;
  reportedLatency_ = now;
  if (callbacks_.latencyChanged) callbacks_.latencyChanged();
}

void Lv2Instance::reset() {
  if (!active_) return;
  reactivate();
  positionDue_ = true;
}

void Lv2Instance::setTempo(double bpm) {
  if (!(bpm > 0)) return;  // NaN fails the comparison too
  setup_.tempo = bpm;
  positionDue_ = true;  // plug-ins without a time port never hear of it
}

// Zero, negative and NaN latencies give 0. Others are rounded and capped at 30 seconds, which is
// 1440000 samples at 48000 Hz, so that the conversion to an integer stays in range.
uint32_t Lv2Instance::latencySamples() {
  if (!ports_.latencyOut() || !(reportedLatency_ > 0)) return 0;
  return static_cast<uint32_t>(std::min(std::round(double{reportedLatency_}), rate_ * 30));
}

float Lv2Instance::controlValue(uint32_t port) {
  applyUiWrites();
  return port < ports_.ports().size() ? ports_.control(port) : 0.0f;
}

std::vector<ParamInfo> Lv2Instance::parameters() {
  applyUiWrites();
  std::vector<ParamInfo> list;
  for (const Lv2Port& p : ports_.ports()) {
    if (p.kind != Lv2Port::Kind::ControlIn) continue;
    ParamInfo info;
    info.id = p.index;
    info.name = p.name;
    info.units = p.units;
    info.defaultValue = p.normalise(p.defaultValue);
    info.automatable = true;
    info.steps = p.steps();
    info.value = p.normalise(ports_.control(p.index));
    info.text = p.text(ports_.control(p.index));
    // The list goes to the client, which then knows these values.
    heard_[p.index] = info.value;
    list.push_back(std::move(info));
  }
  return list;
}

bool Lv2Instance::setParameter(uint32_t id, double value) {
  const Lv2Port* p = ports_.port(id);
  if (!p || p->kind != Lv2Port::Kind::ControlIn) return false;
  // An older editor write still waiting would otherwise overwrite the new value at the next block.
  applyUiWrites();
  const float v = p->denormalise(value);
  // Between blocks: the host holds the plug-in lock, so no run() reads it.
  ports_.control(id) = v;
  shown_[id].store(v, std::memory_order_relaxed);
  // Taken from v and not from value, because changedParameters() computes the same from the port.
  // A difference from rounding or clamping would otherwise be reported as a change.
  heard_[id] = p->normalise(v);
  if (editor_.isOpen()) editor_.controlChanged(id, v);
  return true;
}

// Reports each change once: with 0.25 in heard_ and 0.5 from the port it returns 0.5, and the next
// call returns nothing for that port. Comparing exactly works because both sides come from
// normalise() on the port's value.
std::vector<std::pair<uint32_t, double>> Lv2Instance::changedParameters() {
  applyUiWrites();
  std::vector<std::pair<uint32_t, double>> changed;
  for (const Lv2Port& p : ports_.ports()) {
    if (p.kind != Lv2Port::Kind::ControlIn) continue;
    const double now = p.normalise(ports_.control(p.index));
    if (now == heard_[p.index]) continue;
    heard_[p.index] = now;
    changed.emplace_back(p.index, now);
  }
  return changed;
}

// Called back with a port's symbol while a state is being saved. The pointer it returns leads
// straight to the live control value, not to a copy.
const void* Lv2Instance::portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
  auto* self = static_cast<Lv2Instance*>(user);
  const Lv2Port* p = self->ports_.bySymbol(symbol ? symbol : "");
  if (!p || p->kind != Lv2Port::Kind::ControlIn) {
    *size = 0;
    *type = 0;
    return nullptr;
  }
  *size = sizeof(float);
  *type = self->floatType_;
  return &self->ports_.control(p->index);
}

// Called back with the port values of a state being restored. Four number types are converted and
// held to the port's range, so an Int 3 on a port of 0 to 2 becomes 2. Unknown symbols, other
// types and values that are not finite leave the port as it was.
void Lv2Instance::setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
  auto* self = static_cast<Lv2Instance*>(user);
  const Lv2Port* p = self->ports_.bySymbol(symbol ? symbol : "");
  if (!p || p->kind != Lv2Port::Kind::ControlIn || !value) return;
  double v = 0;
  if (type == self->floatType_ && size == sizeof(float))
    v = *static_cast<const float*>(value);
  else if (type == self->doubleType_ && size == sizeof(double))
    v = *static_cast<const double*>(value);
  else if (type == self->intType_ && size == sizeof(int32_t))
    v = *static_cast<const int32_t*>(value);
  else if (type == self->longType_ && size == sizeof(int64_t))
    v = static_cast<double>(*static_cast<const int64_t*>(value));
  else
    return;
  if (!std::isfinite(v)) return;
  self->ports_.control(p->index) = std::clamp(static_cast<float>(v), p->minimum, p->maximum);
}

bool Lv2Instance::restore(const Lv2State& state, bool trusted, std::string& error) {
  features_->beginRestore(trusted);
  {
    // A restore must not overlap work() either; what it schedules runs
    // once the quiet ends.
    const Lv2Worker::Quiet quiet(*worker_);
    state.restore(instance_, &Lv2Instance::setPortValue, this, features_->forState(worker_->schedule()));
  }
  // Files the restore asked the worker to load are loaded before the next
  // block, which then takes them in; the worker may map paths until then.
  const bool settled = worker_->waitIdle(kRestoreWorkMs);
  const bool admitted = features_->endRestore();
  showControls();
  if (!settled) {
    error = "The plugin took too long to restore its settings.";
    return false;
  }
  if (!admitted) {
    error = kOutsideFolders;
    return false;
  }
  return true;
}

bool Lv2Instance::getState(std::vector<uint8_t>& out, std::string& error) {
  if (!instance_) {  // a new instantiation failed
    error = kDidNotStartText;
    return false;
  }
  applyUiWrites();
  features_->beginSave();
  const Lv2State state = Lv2State::fromInstance(plugin_, instance_, urids_, &Lv2Instance::portValue, this,
                                                features_->forState(worker_->schedule()));
  const std::set<std::string> named = features_->endSave();
  const std::string text = state.toText(world_.get(), urids_);
  if (text.empty()) {
    error = "The plugin did not return its settings.";
    return false;
  }
  StateBlob blob;
  blob.tag = kLv2Facts.stateTag;
  blob.component.assign(text.begin(), text.end());
  // The files the state names in the scratch folder go with it, so that it
  // restores on any computer; a name that is not yet a file has nothing to
  // carry.
  const std::filesystem::path scratch = named.empty() ? std::filesystem::path() : features_->scratchFolder();
  size_t total = 0;
  for (const std::string& name : named) {
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::symlink_status(scratch / name, ignored);
    if (!std::filesystem::exists(status)) continue;
    // A folder or a link cannot travel as a plain file; a file in a folder
    // has no plain name.
    if (!validStateFileName(name) || !std::filesystem::is_regular_file(status)) {
      error = kFilesUnsaved;
      return false;
    }
    StateFile file{name, {}};
    const Read read = readFile(scratch / name, kMaxStateFileBytes - total, file.data);
    if (read != Read::Ok || blob.files.size() == kMaxStateFiles) {
      error = read == Read::Failed ? kFilesUnsaved : kFilesTooLarge;
      return false;
    }
    total += file.data.size();
    blob.files.push_back(std::move(file));
  }
  out = encodeState(blob);
  return true;
}

bool Lv2Instance::setState(const std::vector<uint8_t>& bytes, std::string& error) {
  const std::optional<StateBlob> blob = decodeStateOf(bytes, kLv2Facts.stateTag, error);
  if (!blob) return false;
  if (!instance_) {
    error = kDidNotStartText;
    return false;
  }
  const std::string text(blob->component.begin(), blob->component.end());
  const Lv2State state = Lv2State::fromText(world_.get(), urids_, text);
  bool read = false;
  const std::vector<std::string> paths = Lv2State::pathsIn(text, read);
  if (!state || !read) {
    error = kRejected;
    return false;
  }
  if (state.pluginUri() != descriptor_.uid) {
    error = "These settings belong to another plugin.";
    return false;
  }
  // Every path is checked before anything changes; a file the state carries
  // counts as the scratch folder's, where it is about to be written. The
  // plug-in's own mapping of paths checks them again as it restores.
  for (const std::string& path : paths) {
    const bool carried =
        std::any_of(blob->files.begin(), blob->files.end(), [&](const StateFile& f) { return f.name == path; });
    if (!carried && !features_->admits(path)) {
      error = kOutsideFolders;
      return false;
    }
  }
  for (const StateFile& file : blob->files) {
    if (!features_->writeScratchFile(file.name, file.data)) {
      error = "The files of these settings could not be written.";
      return false;
    }
  }
  applyUiWrites();
  if (!restore(state, false, error)) return false;
  bool changed = false;
  for (const Lv2Port& p : ports_.ports())
    if (p.kind == Lv2Port::Kind::ControlIn && p.normalise(ports_.control(p.index)) != heard_[p.index]) changed = true;
  if (changed && callbacks_.paramsChanged) callbacks_.paramsChanged();
  return true;
}

bool Lv2Instance::openEditor(const std::string& title, std::string& error) {
  if (!instance_) {
    error = kDidNotStartText;
    return false;
  }
  editorTitle_ = title;
  Lv2EditorHost host;
  host.world = world_.get();
  host.plugin = plugin_;
  host.instance = instance_;
  host.map = urids_.mapFeature();
  host.unmap = urids_.unmapFeature();
  host.sampleRate = rate_;
  // The UI's idle timer runs without the plug-in lock: its writes wait in
  // uiWrites_ for the next block or operation, its reads see shown_.
  host.writeControl = [this](uint32_t port, float value) {
    const Lv2Port* p = ports_.port(port);
    if (!p || p->kind != Lv2Port::Kind::ControlIn || !std::isfinite(value)) return;
    const float v = std::clamp(value, p->minimum, p->maximum);
    uiWrites_[port].store(v);
    uiWritten_.store(true);
    shown_[port].store(v, std::memory_order_relaxed);
    heard_[port] = p->normalise(v);
    if (callbacks_.paramChanged) callbacks_.paramChanged(port, heard_[port]);
  };
  host.readControl = [this](uint32_t port) -> float {
    return port < ports_.ports().size() ? shown_[port].load(std::memory_order_relaxed) : 0.0f;
  };
  // Main thread, like writeControl: the message waits in toPlugin_ for the
  // next block, however long that takes.
  host.writeAtom = [this](uint32_t port, const LV2_Atom* atom) {
    const Lv2Port* p = ports_.port(port);
    if (!p || p->kind != Lv2Port::Kind::AtomIn) return;
    LV2_Atom header;  // the UI's buffer may not be aligned
    std::memcpy(&header, atom, sizeof header);
    const uint64_t bytes = 8 + sizeof(LV2_Atom) + uint64_t{header.size};
    auto* staged = reinterpret_cast<uint8_t*>(fromUi_.data());
    if (bytes <= toPlugin_.maxMessage()) {
      std::memcpy(staged, &port, sizeof port);
      std::memcpy(staged + 8, atom, sizeof(LV2_Atom) + header.size);
      if (toPlugin_.write(staged, static_cast<uint32_t>(bytes))) return;
    }
    droppedToPlugin_.fetch_add(1, std::memory_order_relaxed);
  };
  host.readAtoms = [this](const std::function<void(uint32_t, const LV2_Atom*)>& each) {
    auto* message = reinterpret_cast<uint8_t*>(toEditor_.data());
    uint32_t size = 0;
    while (toUi_.read(message, size)) {
      if (size < 8 + sizeof(LV2_Atom)) continue;
      const auto* atom = reinterpret_cast<const LV2_Atom*>(message + 8);
      if (atom->size > size - 8 - sizeof(LV2_Atom)) continue;
      uint32_t port = 0;
      std::memcpy(&port, message, sizeof port);
      each(port, atom);
    }
  };
  // The callbacks outlive the editor (both are members, the editor closed
  // first), so the window's close may call through them.
  const bool opened = editor_.open(
      host, title,
      [this]() {
        if (callbacks_.editorClosed) callbacks_.editorClosed();
      },
      error);
  uiListening_.store(editor_.isOpen(), std::memory_order_release);
  return opened;
}

// Listening ends before the window closes, so that later blocks stop filling a ring that is no
// longer read.
void Lv2Instance::closeEditor() {
  uiListening_.store(false, std::memory_order_release);
  editor_.close();
}

}  // namespace kelp::bridge
