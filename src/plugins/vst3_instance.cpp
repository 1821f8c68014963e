/*
 * Runs one VST3 plug-in class behind the PluginInstance interface. create loads the module, finds
 * the class and takes its component, controller and processor; prepare sets up the buses and
 * switches processing on; process then carries one block of audio, notes and parameter changes
 * through the plug-in. Edits from setParameter and from the plug-in itself meet in the handler's
 * pending list, which process and getState drain into inputChanges_. The destructor switches the
 * plug-in off and lets go of its parts before the module.
 */
#include "plugins/vst3_instance.h"

#include "formats/state_blob.h"
#include "plugins/vst3_host_context.h"
#include "plugins/vst3_string.h"
#include "plugins/vst3_uid.h"

#include <public.sdk/source/common/memorystream.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelp::bridge {

using namespace Steinberg;

namespace {

const char* const kDidNotStart = "This plugin did not start. It may need its own installer or an authorization step.";

// A stream that reads a block it does not own; for setState calls.
IPtr<MemoryStream> readStream(const std::vector<uint8_t>& bytes) {
  // The bytes must outlive the stream, which points at them without copying. The cast is needed
  // because the constructor takes a non-const pointer.
  return owned(new MemoryStream(const_cast<uint8_t*>(bytes.data()), static_cast<TSize>(bytes.size())));
}

// Copies the contents, so the result stays valid after the stream is released. A stream without
// memory gives an empty vector.
std::vector<uint8_t> streamBytes(MemoryStream& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.getData());
  return data ? std::vector<uint8_t>(data, data + stream.getSize()) : std::vector<uint8_t>();
}

}  // namespace

// --- component handler ---

tresult PLUGIN_API Vst3ComponentHandler::queryInterface(const TUID iid, void** obj) {
  // Handing out the pointer without addRef is fine here because this object keeps no count.
  if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// Changes are not merged: two edits of one id stay as two entries, in the order they came.
void Vst3ComponentHandler::addPending(uint32_t id, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.emplace_back(id, value);
}

void Vst3ComponentHandler::takePending(std::vector<Change>& into) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.swap(into);
}

// The edit is queued for the processor as well as reported, because the processor learns of it
// only through the next block. addPending has released the lock by the time the callback runs, so
// the callback may itself queue changes.
tresult PLUGIN_API Vst3ComponentHandler::performEdit(Vst::ParamID id, Vst::ParamValue value) {
  addPending(id, value);
  if (callbacks_->paramChanged) callbacks_->paramChanged(id, value);
  return kResultOk;
}

// Acts on the latency flag alone; other flags are acknowledged and nothing is done for them.
tresult PLUGIN_API Vst3ComponentHandler::restartComponent(int32 flags) {
  if ((flags & Vst::kLatencyChanged) && callbacks_->latencyChanged) callbacks_->latencyChanged();
  return kResultOk;
}

// --- instance ---

PluginInstancePtr createVst3(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error) {
  return Vst3Instance::create(descriptor, std::move(callbacks), error);
}

// The handler gets the address of the member, not of the parameter, which is moved from and gone
// after construction.
Vst3Instance::Vst3Instance(const PluginDescriptor& descriptor, Callbacks callbacks)
    : descriptor_(descriptor), callbacks_(std::move(callbacks)), handler_(&callbacks_) {}

// Every early return destroys self, so the destructor has to cope with an instance that is only
// partly built. The order matters: module, then class, then provider, then the interfaces taken
// from it.
std::unique_ptr<Vst3Instance> Vst3Instance::create(const PluginDescriptor& descriptor, Callbacks callbacks,
                                                   std::string& error) {
  std::unique_ptr<Vst3Instance> self(new Vst3Instance(descriptor, std::move(callbacks)));
  hostContext();  // the host application exists before any plug-in code runs

  std::string loadError;
  self->module_ = Vst3Module::create(descriptor.path, loadError);
  if (!self->module_) {
    error = loadError.empty() ? "Could not load " + descriptor.path : loadError;
    return nullptr;
  }
  // A wrong length gets its own message; 32 characters that are not hexadecimal go on and end as a
  // class that was not found.
  if (descriptor.uid.size() != 32) {
    error = "The plugin id is not valid.";
    return nullptr;
  }
  // Ids that are not hexadecimal name no class: the same answer as an
  // unknown id, rather than a guess at what the digits were meant to be.
  const std::optional<Vst3Uid> uid = vst3UidFromString(descriptor.uid);
  const Vst3Factory& factory = self->module_->factory();
  // Given before the provider asks the factory for anything.
  factory.setHostContext(hostContext());
  bool found = false;
  if (uid) {
    for (const Vst3ClassInfo& info : factory.classInfos()) {
      // The id alone is not enough: a factory may also list other kinds of class, such as edit
      // controllers.
      if (info.id == *uid && info.category == "Audio Module Class") {
        found = true;
        break;
      }
    }
  }
  if (found) {
    self->provider_ = std::make_unique<Vst3PlugProvider>();
    // Reuses found, so a class that fails to initialize gets the same message as one that is
    // missing.
    found = self->provider_->initialize(factory, *uid);
  }
  if (!found) {
    error = kDidNotStart;
    return nullptr;
  }
  self->component_ = self->provider_->component();
  self->controller_ = self->provider_->controller();
  // Asks the component for its audio interface; the result is null when it has none, which the
  // next test turns into an error.
  if (self->component_) self->processor_ = FUnknownPtr<Vst::IAudioProcessor>(self->component_);
  if (!self->component_ || !self->processor_) {
    error = "This plugin does not process audio.";
    return nullptr;
  }
  // A plug-in without a controller is accepted; it then lists no parameters.
  if (self->controller_) self->controller_->setComponentHandler(&self->handler_);
  return self;
}

Vst3Instance::~Vst3Instance() {
  closeEditor();
  stop();
  processData_.unprepare();
  // The handler is a member and dies with this instance, so the controller must let go of it
  // first.
  if (controller_) controller_->setComponentHandler(nullptr);
  // Releasing an interface runs plug-in code, so these references go while the provider and the
  // module are still there.
  processor_ = nullptr;
  controller_ = nullptr;
  component_ = nullptr;
  provider_.reset();  // terminates the plug-in
  module_.reset();    // unloads the code when nobody else holds it
}

// Reverses the end of prepare: processing goes off before the component is made inactive. The two
// flags make it harmless to call twice or before the first prepare.
void Vst3Instance::stop() {
  if (processing_) {
    processor_->setProcessing(false);
    processing_ = false;
  }
  if (active_) {
    component_->setActive(false);
    active_ = false;
  }
}

// A full off and on cycle, which makes the plug-in drop what it still holds from earlier audio.
// The flags are not touched, so it may be called only while active_ is true; process and reset
// both check that.
void Vst3Instance::restart() {
  processor_->setProcessing(false);
  component_->setActive(false);
  component_->setActive(true);
  processor_->setProcessing(true);
}

// May be called again to change the format. It stops first, because buses and setup may be changed
// only while the component is inactive. After a failure active_ stays false, and process refuses
// blocks until a later prepare succeeds.
bool Vst3Instance::prepare(double sampleRate, uint32_t maxBlock, uint16_t channels, std::string& error) {
  stop();
  channels_ = channels;
  const int32 inputs = component_->getBusCount(Vst::kAudio, Vst::kInput);
  const int32 outputs = component_->getBusCount(Vst::kAudio, Vst::kOutput);

  // Any channel count but 1 asks for stereo; process fits the frame's channels to the bus.
  const Vst::SpeakerArrangement arrangement = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
  std::vector<Vst::SpeakerArrangement> in(static_cast<size_t>(std::max(inputs, 0)), arrangement);
  std::vector<Vst::SpeakerArrangement> out(static_cast<size_t>(std::max(outputs, 0)), arrangement);
  // The answer is not an error either way: a plug-in may keep its own layout, and process goes by
  // the channel count of the bus buffers.
  processor_->setBusArrangements(in.empty() ? nullptr : in.data(), inputs > 0 ? inputs : 0,
                                 out.empty() ? nullptr : out.data(), outputs > 0 ? outputs : 0);
  // Only the first bus in each direction is switched on, since process carries audio for that one
  // alone.
  for (int32 i = 0; i < inputs; ++i) component_->activateBus(Vst::kAudio, Vst::kInput, i, i == 0);
  for (int32 i = 0; i < outputs; ++i) component_->activateBus(Vst::kAudio, Vst::kOutput, i, i == 0);
  if (component_->getBusCount(Vst::kEvent, Vst::kInput) > 0) component_->activateBus(Vst::kEvent, Vst::kInput, 0, true);

  if (processor_->canProcessSampleSize(Vst::kSample32) != kResultOk) {
    error = "This plugin only supports 64-bit audio, which the bridge does not send yet.";
    return false;
  }
  Vst::ProcessSetup setup{Vst::kOffline, Vst::kSample32, static_cast<int32>(maxBlock), sampleRate};
  if (processor_->setupProcessing(setup) != kResultOk) {
    error = "The plugin refused the sample rate or block size.";
    return false;
  }
  // Comes after the arrangements, which can change how many channels the buses have.
  if (!processData_.prepare(*component_, static_cast<int32_t>(maxBlock))) {
    error = "Could not allocate the plugin's audio buses.";
    return false;
  }
  Vst::ProcessData& data = processData_.data();
  // These point at members, so they are set once here; each block only refills the lists behind
  // them.
  data.inputEvents = &events_;
  data.inputParameterChanges = &inputChanges_;
  data.processContext = &context_;
  data.outputEvents = nullptr;
  data.outputParameterChanges = &outputChanges_;
  data.processMode = Vst::kRealtime;
  data.symbolicSampleSize = Vst::kSample32;
  inputChanges_.setMaxParameters(kParameterQueues);

  // A fresh context also puts the tempo back to 120, so setTempo has to follow prepare to have an
  // effect.
  context_ = Vst::ProcessContext{};
  context_.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTempoValid |
                   Vst::ProcessContext::kTimeSigValid;
  context_.sampleRate = sampleRate;
  context_.tempo = 120.0;
  context_.timeSigNumerator = 4;
  context_.timeSigDenominator = 4;

  sampleRate_ = sampleRate;
  maxBlock_ = maxBlock;
  // Activation comes after setupProcessing, because the plug-in may allocate for the given rate
  // and block size when it is switched on.
  if (component_->setActive(true) != kResultOk) {
    error = "The plugin could not be switched on.";
    return false;
  }
  active_ = true;
  processor_->setProcessing(true);
  processing_ = true;
  // The pending storage is reserved here so that the audio path's swaps never
  // have to grow it for ordinary bursts of edits.
  taken_.reserve(kParameterQueues);
  return true;
}

// Each change becomes a point at sample 0, so it applies from the start of the block. When no
// queue is to be had for an id, that change is dropped. The list is left empty but keeps its
// storage, as the next takePending needs.
void Vst3Instance::fillInputChanges(std::vector<Vst3ComponentHandler::Change>& changes) {
  for (const auto& [id, value] : changes) {
    int32 index = 0;
    if (Vst::IParamValueQueue* queue = inputChanges_.addParameterData(id, index)) {
      int32 point = 0;
      queue->addPoint(0, value, point);
    }
  }
  changes.clear();
}

bool Vst3Instance::process(AudioFrame& frame, std::string& error) {
  if (!active_) {
    error = "The plugin is not prepared.";
    return false;
  }
  // The plug-in was told maxBlock_ as its upper limit in prepare.
  if (frame.frames > maxBlock_) {
    error = "Block larger than the prepared size.";
    return false;
  }
  // The size test keeps the copies below inside frame.samples. Zero channels must be refused
  // because frameChannels - 1u would wrap around to a huge index.
  if (frame.channels == 0 || frame.samples.size() != size_t{frame.channels} * frame.frames) {
    // Decoded frames always agree with their header; this guards direct callers.
    error = "The audio block does not match its header.";
    return false;
  }
  // Comes after the checks, so a refused block does not disturb the plug-in.
  if (frame.flags & kFrameReset) restart();

  Vst::ProcessData& data = processData_.data();
  data.numSamples = static_cast<int32>(frame.frames);
  context_.projectTimeSamples = frame.samplePosition;
  context_.continousTimeSamples = frame.samplePosition;
  // Position in quarter notes: sample 96000 at 48000 Hz is 2 seconds, and at 120 beats per minute
  // that is 4.0.
  context_.projectTimeMusic =
      sampleRate_ > 0 ? static_cast<double>(frame.samplePosition) / sampleRate_ * context_.tempo / 60.0 : 0.0;

  // The lists are reused from block to block; without clearing, old changes would be sent again.
  inputChanges_.clearQueue();
  outputChanges_.clearQueue();
  handler_.takePending(taken_);
  fillInputChanges(taken_);

  events_.clear();
  for (const NoteEvent& n : frame.events) {
    Vst::Event e{};
    e.busIndex = 0;
    e.sampleOffset = static_cast<int32>(n.offset);
    e.ppqPosition = 0;
    e.flags = 0;
    // Type 1 is a note-on, and any other type is sent as a note-off.
    if (n.type == 1) {
      e.type = Vst::Event::kNoteOnEvent;
      // Velocity is scaled from 0..127 to 0..1, so 127 gives 1.0. The -1 means the note has no id
      // of its own. The two event structs order their fields differently: here tuning comes before
      // velocity, while in noteOff it comes last.
      e.noteOn = {static_cast<int16>(n.channel), static_cast<int16>(n.note), 0.0f, n.velocity / 127.0f, 0, -1};
    } else {
      e.type = Vst::Event::kNoteOffEvent;
      e.noteOff = {static_cast<int16>(n.channel), static_cast<int16>(n.note), n.velocity / 127.0f, -1, 0.0f};
    }
    if (events_.addEvent(e) != kResultOk) break;  // beyond capacity: dropped
  }

  const size_t frames = frame.frames;
  const uint16_t frameChannels = frame.channels;
  if (data.numInputs > 0) {
    const Vst::AudioBusBuffers& bus = data.inputs[0];
    for (int32 c = 0; c < bus.numChannels; ++c) {
      // Samples lie channel after channel, each frames long. A bus wider than the frame repeats
      // the last channel: a mono frame feeds both sides of a stereo bus from channel 0. Frame
      // channels beyond the bus are not sent.
      const size_t from = std::min<size_t>(static_cast<size_t>(c), frameChannels - 1u);
      std::memcpy(bus.channelBuffers32[c], frame.samples.data() + from * frames, frames * sizeof(float));
    }
  }

  // On failure frame.samples still holds the input, since the output is copied back only
  // afterwards.
  if (processor_->process(data) != kResultOk) {
    error = "The plugin failed while processing audio.";
    return false;
  }

  // Without an output the block becomes silence; otherwise the caller would get its own input
  // back.
  if (data.numOutputs == 0 || data.outputs[0].numChannels == 0) {
    std::fill(frame.samples.begin(), frame.samples.end(), 0.0f);
    return true;
  }
  const Vst::AudioBusBuffers& bus = data.outputs[0];
  for (size_t c = 0; c < frameChannels; ++c) {
    // The same rule in the other direction: a mono output fills both channels of a stereo frame,
    // and output channels beyond the frame are dropped.
    const size_t from = std::min<size_t>(c, static_cast<size_t>(bus.numChannels) - 1u);
    std::memcpy(frame.samples.data() + c * frames, bus.channelBuffers32[from], frames * sizeof(float));
  }
  return true;
}

// Before a successful prepare there is nothing to clear.
void Vst3Instance::reset() {
  if (active_) restart();
}

void Vst3Instance::setTempo(double bpm) {
  if (bpm > 0) context_.tempo = bpm;  // NaN fails the comparison too
}

uint32_t Vst3Instance::latencySamples() { return processor_ ? processor_->getLatencySamples() : 0; }

uint32_t Vst3Instance::tailSamples() {
  if (!processor_) return 0;
  const uint32 tail = processor_->getTailSamples();
  // An endless tail is reported as 10 seconds, 480000 samples at 48000 Hz; a finite one is cut off
  // at 30 seconds.
  if (tail == Vst::kInfiniteTail) return static_cast<uint32_t>(sampleRate_ * 10);
  return std::min<uint32_t>(tail, static_cast<uint32_t>(sampleRate_ * 30));
}

std::vector<ParamInfo> Vst3Instance::parameters() {
  std::vector<ParamInfo> list;
  if (!controller_) return list;
  const int32 count = std::min(controller_->getParameterCount(), kMaxListedParameters);
  for (int32 i = 0; i < count; ++i) {
    Vst::ParameterInfo info{};
    // Entries the plug-in does not describe are skipped, so a position in the list need not match
    // the controller's index; use the id.
    if (controller_->getParameterInfo(i, info) != kResultOk) continue;
    if (info.flags & Vst::ParameterInfo::kIsReadOnly) continue;
    ParamInfo p;
    p.id = info.id;
    p.name = vst3ToUtf8(info.title);
    p.units = vst3ToUtf8(info.units);
    p.defaultValue = info.defaultNormalizedValue;
    p.automatable = (info.flags & Vst::ParameterInfo::kCanAutomate) != 0;
    p.steps = info.stepCount;
    list.push_back(std::move(p));
  }
  return list;
}

// The controller takes the value at once, while the processor gets it from the pending list with
// the next block or getState. A value of 1.5 is stored as 1.0.
bool Vst3Instance::setParameter(uint32_t id, double value) {
  const double clamped = std::clamp(value, 0.0, 1.0);
  if (controller_) controller_->setParamNormalized(id, clamped);
  handler_.addPending(id, clamped);
  return true;
}

bool Vst3Instance::getState(std::vector<uint8_t>& out, std::string& error) {
  handler_.takePending(taken_);
  if (!taken_.empty() && active_) {
    // The processor learns parameters only through process(): hand it the
    // changes in an empty block so that the saved state includes them.
    Vst::ProcessData& data = processData_.data();
    inputChanges_.clearQueue();
    outputChanges_.clearQueue();
    fillInputChanges(taken_);
    events_.clear();
    // The same ProcessData serves the audio path, so the bus counts are put back after the call;
    // left at 0, the next block would take the no-output path and turn silent.
    const int32 inputs = data.numInputs, outputs = data.numOutputs;
    data.numSamples = 0;
    data.numInputs = 0;
    data.numOutputs = 0;
    processor_->process(data);
    data.numInputs = inputs;
    data.numOutputs = outputs;
    inputChanges_.clearQueue();
  }
  taken_.clear();

  StateBlob blob;
  IPtr<MemoryStream> componentStream = owned(new MemoryStream());
  // The component's state is required, the controller's is not: when it gives none, that part
  // stays empty and setState skips it.
  if (component_->getState(componentStream) != kResultOk) {
    error = "The plugin did not return its settings.";
    return false;
  }
  blob.component = streamBytes(*componentStream);
  if (controller_) {
    IPtr<MemoryStream> controllerStream = owned(new MemoryStream());
    if (controller_->getState(controllerStream) == kResultOk) blob.controller = streamBytes(*controllerStream);
  }
  // Written last, so out is unchanged when the component fails.
  out = encodeState(blob);
  return true;
}

bool Vst3Instance::setState(const std::vector<uint8_t>& state, std::string& error) {
  // A blob that does not decode is refused before the plug-in is touched.
  const std::optional<StateBlob> blob = decodeState(state, error);
  if (!blob) return false;
  if (component_->setState(readStream(blob->component)) != kResultOk) {
    error = "The plugin rejected the saved settings.";
    return false;
  }
  if (controller_) {
    // The controller reads the component's state too, so that its parameter values match the
    // processor. It needs a new stream because the component has already read the first. Its own
    // state follows, and success depends on the component alone.
    controller_->setComponentState(readStream(blob->component));
    if (!blob->controller.empty()) controller_->setState(readStream(blob->controller));
  }
  return true;
}

// Opens nothing; the two messages tell a plug-in with a controller from one without.
bool Vst3Instance::openEditor(const std::string&, std::string& error) {
  error = controller_ ? "Plugin editor windows are not available on this system yet." : "This plugin has no window.";
  return false;
}

void Vst3Instance::closeEditor() {}

}  // namespace kelp::bridge
