#include "plugins/vst3/vst3_instance.h"

#include "formats/format_facts.h"
#include "formats/state_blob.h"
#include "plugins/block_check.h"
#include "plugins/block_work.h"
#include "plugins/plugin_formats.h"
#include "plugins/vst3/vst3_format.h"
#include "plugins/vst3/vst3_host_context.h"
#include "plugins/vst3/vst3_run_loop_linux.h"
#include "plugins/vst3/vst3_string.h"
#include "plugins/vst3/vst3_uid.h"

#include <public.sdk/source/common/memorystream.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelp::bridge {

using namespace Steinberg;

namespace {

Vst::ProcessModes processMode(ProcessMode mode) {
  return mode == ProcessMode::Offline ? Vst::kOffline : Vst::kRealtime;
}

// A stream that reads a block it does not own; for setState calls.
IPtr<MemoryStream> readStream(const std::vector<uint8_t>& bytes) {
  return owned(new MemoryStream(const_cast<uint8_t*>(bytes.data()), static_cast<TSize>(bytes.size())));
}

std::vector<uint8_t> streamBytes(MemoryStream& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.getData());
  return data ? std::vector<uint8_t>(data, data + stream.getSize()) : std::vector<uint8_t>();
}

}  // namespace

// VST3 sets the rate and block in setupProcessing, which prepare() calls.
PluginInstancePtr createVst3(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                             const ProcessSetup& /*setup*/) {
  return Vst3Instance::create(descriptor, std::move(callbacks), error);
}

Vst3Instance::Vst3Instance(const PluginDescriptor& descriptor, Callbacks callbacks)
    : descriptor_(descriptor),
      callbacks_(std::move(callbacks)),
      handler_(&callbacks_),
      editor_(vst3RunLoop(), Vst3Editor::platformWindows()) {}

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
  if (descriptor.uid.size() != 32) {
    error = kPluginIdNotValid;
    return nullptr;
  }
  // Ids that are not hexadecimal name no class: the same answer as an
  // unknown id, rather than a guess at what the digits were meant to be.
  const std::optional<Vst3Uid> uid = vst3UidFromString(descriptor.uid);
  const Vst3Factory& factory = self->module_->factory();
  factory.setHostContext(hostContext());
  bool found = false;
  if (uid) {
    for (const Vst3ClassInfo& info : factory.classInfos()) {
      if (info.id == *uid && info.category == "Audio Module Class") {
        found = true;
        break;
      }
    }
  }
  if (found) {
    self->provider_ = std::make_unique<Vst3PlugProvider>();
    found = self->provider_->initialize(factory, *uid);
  }
  if (!found) {
    error = kDidNotStartText;
    return nullptr;
  }
  self->component_ = self->provider_->component();
  self->controller_ = self->provider_->controller();
  if (self->component_) self->processor_ = FUnknownPtr<Vst::IAudioProcessor>(self->component_);
  if (!self->component_ || !self->processor_) {
    error = "This plugin does not process audio.";
    return nullptr;
  }
  if (self->controller_) self->controller_->setComponentHandler(&self->handler_);
  self->listParameters();
  return self;
}

void Vst3Instance::listParameters() {
  std::vector<Vst3ParameterSlots::Listed> listed;
  settableIds_.clear();
  if (controller_) {
    const int32 count = std::min(controller_->getParameterCount(), kMaxListedParameters);
    for (int32 i = 0; i < count; ++i) {
      Vst::ParameterInfo info{};
      if (controller_->getParameterInfo(i, info) != kResultOk) continue;
      const bool settable = (info.flags & Vst::ParameterInfo::kIsReadOnly) == 0;
      listed.push_back({info.id, controller_->getParamNormalized(info.id), settable});
      if (settable) settableIds_.push_back(info.id);
    }
  }
  handler_.slots().setParameters(listed);
  const size_t slots = handler_.slots().slotCount();
  inputChanges_.setMaxParameters(static_cast<int32_t>(slots));
  outputChanges_.setMaxParameters(static_cast<int32_t>(slots));
  taken_.reserve(slots);
}

Vst3Instance::~Vst3Instance() {
  closeEditor();
  stop();
  processData_.unprepare();
  if (controller_) controller_->setComponentHandler(nullptr);
  processor_ = nullptr;
  controller_ = nullptr;
  component_ = nullptr;
  provider_.reset();  // terminates the plug-in
  // Handlers the plug-in left on the run loop outside any editor must not
  // outlive its code.
  vst3RunLoop().dropAll();
  module_.reset();  // unloads the code when nobody else holds it
}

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

void Vst3Instance::restart() {
  processor_->setProcessing(false);
  component_->setActive(false);
  component_->setActive(true);
  processor_->setProcessing(true);
}

bool Vst3Instance::prepare(const ProcessSetup& setup, std::string& error) {
  stop();
  handler_.takeRestartFlags();  // what a restart would do happens here anyway
  const int32 inputs = component_->getBusCount(Vst::kAudio, Vst::kInput);
  const int32 outputs = component_->getBusCount(Vst::kAudio, Vst::kOutput);

  const Vst::SpeakerArrangement arrangement = setup.channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
  std::vector<Vst::SpeakerArrangement> in(static_cast<size_t>(std::max(inputs, 0)), arrangement);
  std::vector<Vst::SpeakerArrangement> out(static_cast<size_t>(std::max(outputs, 0)), arrangement);
  processor_->setBusArrangements(in.empty() ? nullptr : in.data(), inputs > 0 ? inputs : 0,
                                 out.empty() ? nullptr : out.data(), outputs > 0 ? outputs : 0);

  if (processor_->canProcessSampleSize(Vst::kSample32) != kResultOk) {
    error = "This plugin only supports 64-bit audio, which the bridge does not send yet.";
    return false;
  }
  // The mode the setup announces is the one every block says.
  Vst::ProcessSetup processing{processMode(setup.mode), Vst::kSample32, static_cast<int32>(setup.maxBlock),
                               setup.sampleRate};
  if (processor_->setupProcessing(processing) != kResultOk) {
    error = "The plugin refused the sample rate or block size.";
    return false;
  }
  // The SDK's call sequence switches buses on once processing is set up and
  // before the component itself is switched on; plug-ins are written to it.
  for (int32 i = 0; i < inputs; ++i) component_->activateBus(Vst::kAudio, Vst::kInput, i, i == 0);
  for (int32 i = 0; i < outputs; ++i) component_->activateBus(Vst::kAudio, Vst::kOutput, i, i == 0);
  if (component_->getBusCount(Vst::kEvent, Vst::kInput) > 0) component_->activateBus(Vst::kEvent, Vst::kInput, 0, true);

  if (!processData_.prepare(*component_, static_cast<int32_t>(setup.maxBlock))) {
    error = "Could not allocate the plugin's audio buses.";
    return false;
  }
  Vst::ProcessData& data = processData_.data();
  data.inputEvents = &events_;
  data.inputParameterChanges = &inputChanges_;
  data.processContext = &context_;
  data.outputEvents = nullptr;
  data.outputParameterChanges = &outputChanges_;
  data.processMode = processMode(setup.mode);
  data.symbolicSampleSize = Vst::kSample32;
  // The list may have changed since the instance was made.
  listParameters();

  context_ = Vst::ProcessContext{};
  // Everything process() fills is marked valid: without the flags, plug-ins
  // that follow the host's tempo or bar position ignore the values.
  context_.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTempoValid |
                   Vst::ProcessContext::kTimeSigValid | Vst::ProcessContext::kProjectTimeMusicValid |
                   Vst::ProcessContext::kBarPositionValid | Vst::ProcessContext::kContTimeValid;
  context_.sampleRate = setup.sampleRate;
  context_.tempo = setup.tempo;
  context_.timeSigNumerator = setup.timeSignature.numerator;
  context_.timeSigDenominator = setup.timeSignature.denominator;

  // Kept once the plug-in took it: a refused setup leaves the rate the tail
  // is counted in as it was.
  setup_ = setup;
  if (component_->setActive(true) != kResultOk) {
    error = "The plugin could not be switched on.";
    return false;
  }
  active_ = true;
  processor_->setProcessing(true);
  processing_ = true;
  return true;
}

tresult Vst3Instance::processWithPending(Vst::ProcessData& data) {
  inputChanges_.clearQueue();
  outputChanges_.clearQueue();
  // Only a call with samples counts as carrying the changes: many plug-ins
  // (every zam-plugin) skip calls without any, and would never see them.
  const bool carries = data.numSamples > 0;
  if (carries) {
    handler_.slots().take(taken_);
    // One queue per slot, so there is always one; the ids are distinct.
    for (const auto& [id, value] : taken_) {
      if (Vst3ParamValueQueue* queue = inputChanges_.appendQueue(id)) {
        int32 point = 0;
        queue->addPoint(0, value, point);
      }
    }
  }
  const tresult result = processor_->process(data);
  if (carries) {
    if (result != kResultOk) handler_.slots().giveBack(taken_);
    taken_.clear();
  }
  return result;
}

bool Vst3Instance::process(ProcessBlock& block, std::string& error) {
  if (!blockFits(block, active_, setup_.maxBlock, error)) return false;
  if (block.reset) {
    // setProcessing alone may clear delay lines, but many plug-ins clear
    // their history only when switched off and on (reverb tails, LFO
    // phases), so the flag re-activates in full as reset() does. The host's
    // plug-in lock keeps every main-thread call out meanwhile, so the
    // plug-in sees these calls one at a time as from any single thread.
    restart();
  }

  Vst::ProcessData& data = processData_.data();
  data.numSamples = static_cast<int32>(block.frames);
  context_.projectTimeSamples = block.samplePosition;
  context_.continousTimeSamples = block.samplePosition;
  const MusicalPosition at =
      musicalPosition(block.samplePosition, setup_.sampleRate, context_.tempo, setup_.timeSignature);
  context_.projectTimeMusic = at.quarterNotes;
  context_.barPositionMusic = at.barStart;

  events_.clear();
  for (const NoteEvent& n : block.events) {
    Vst::Event e{};
    e.busIndex = 0;
    e.sampleOffset = static_cast<int32>(n.offset);
    e.ppqPosition = 0;
    e.flags = 0;
    const float velocity = noteVelocity(n);
    if (isNoteOn(n)) {
      e.type = Vst::Event::kNoteOnEvent;
      e.noteOn = {static_cast<int16>(n.channel), static_cast<int16>(n.note), 0.0f, velocity, 0, -1};
    } else {
      e.type = Vst::Event::kNoteOffEvent;
      e.noteOff = {static_cast<int16>(n.channel), static_cast<int16>(n.note), velocity, -1, 0.0f};
    }
    if (events_.addEvent(e) != kResultOk) break;  // beyond capacity: dropped
  }

  if (data.numInputs > 0) {
    const Vst::AudioBusBuffers& bus = data.inputs[0];
    fanIn(block, {bus.channelBuffers32, static_cast<size_t>(std::max(bus.numChannels, 0))});
  }

  if (processWithPending(data) != kResultOk) {
    error = "The plugin failed while processing audio.";
    return false;
  }

  const bool outputs = data.numOutputs > 0 && data.outputs[0].numChannels > 0;
  fanOut(outputs ? std::span<float* const>(data.outputs[0].channelBuffers32,
                                           static_cast<size_t>(data.outputs[0].numChannels))
                 : std::span<float* const>(),
         block);
  return true;
}

void Vst3Instance::reset() {
  if (active_) restart();
}

void Vst3Instance::setTempo(double bpm) {
  if (bpm > 0) context_.tempo = setup_.tempo = bpm;  // NaN fails the comparison too
}

uint32_t Vst3Instance::latencySamples() { return processor_ ? processor_->getLatencySamples() : 0; }

uint32_t Vst3Instance::tailSamples() {
  if (!processor_) return 0;
  const uint32 tail = processor_->getTailSamples();
  if (tail == Vst::kInfiniteTail) return static_cast<uint32_t>(setup_.sampleRate * 10);
  return std::min<uint32_t>(tail, static_cast<uint32_t>(setup_.sampleRate * 30));
}

std::vector<ParamInfo> Vst3Instance::parameters() {
  std::vector<ParamInfo> list;
  if (!controller_) return list;
  const int32 count = std::min(controller_->getParameterCount(), kMaxListedParameters);
  for (int32 i = 0; i < count; ++i) {
    Vst::ParameterInfo info{};
    if (controller_->getParameterInfo(i, info) != kResultOk) continue;
    if (info.flags & Vst::ParameterInfo::kIsReadOnly) continue;
    ParamInfo p;
    p.id = info.id;
    p.name = vst3ToUtf8(info.title);
    p.units = vst3ToUtf8(info.units);
    p.defaultValue = info.defaultNormalizedValue;
    p.automatable = (info.flags & Vst::ParameterInfo::kCanAutomate) != 0;
    p.steps = info.stepCount;
    p.value = controller_->getParamNormalized(info.id);
    // A plug-in that has no text for the value leaves the string alone, so
    // it starts empty.
    Vst::String128 text{};
    if (controller_->getParamStringByValue(info.id, p.value, text) == kResultOk) p.text = vst3ToUtf8(text);
    list.push_back(std::move(p));
  }
  return list;
}

bool Vst3Instance::setParameter(uint32_t id, double value) {
  // Only what parameters() lists: read-only ids are the plug-in's own, and
  // ids it never listed (internal ones) can break it. Without a controller
  // the ids cannot be known, and any is passed on.
  Vst3ParameterSlots& slots = handler_.slots();
  if (controller_ && !slots.settable(id)) return false;
  const double clamped = std::clamp(value, 0.0, 1.0);
  if (controller_) controller_->setParamNormalized(id, clamped);
  if (!slots.set(id, clamped)) {
    // An unlisted id with every slot for such ids waiting. This is the main
    // thread under the plug-in lock, so no block runs and the pool and the
    // queues may grow.
    slots.growUnlisted();
    const size_t count = slots.slotCount();
    inputChanges_.setMaxParameters(static_cast<int32_t>(count));
    outputChanges_.setMaxParameters(static_cast<int32_t>(count));
    taken_.reserve(count);
    slots.set(id, clamped);
  }
  // A program parameter has the controller change others as it is set;
  // they go to the processor in the same block as the program.
  sendControllerValues();
  return true;
}

std::vector<Vst3ParameterSlots::Change> Vst3Instance::controllerValues() {
  std::vector<Vst3ParameterSlots::Change> current;
  if (!controller_) return current;
  current.reserve(settableIds_.size());
  for (uint32_t id : settableIds_) current.emplace_back(id, controller_->getParamNormalized(id));
  return current;
}

void Vst3Instance::sendControllerValues() {
  if (handler_.takeValuesChanged()) handler_.slots().sendChanged(controllerValues());
}

void Vst3Instance::applyRestart() {
  const int32 flags = handler_.takeRestartFlags();
  if (flags == 0 || !active_) return;
  if (flags & Vst::kIoChanged) {
    // The buses changed: arrange, set up and size them again as the host
    // last asked, at the tempo set since. A plug-in that now refuses stays
    // unprepared, and its blocks say so.
    std::string error;
    const ProcessSetup again = setup_;
    prepare(again, error);
    return;
  }
  restart();  // a new latency counts from the next setActive(true)
}

std::vector<std::pair<uint32_t, double>> Vst3Instance::changedParameters() {
  if (!controller_) return {};
  // The request behind this may have come from the plug-in's own threads or
  // its editor, after the last command.
  sendControllerValues();
  return handler_.slots().changedFromKnown(controllerValues());
}

bool Vst3Instance::getState(std::vector<uint8_t>& out, std::string& error) {
  sendControllerValues();
  if (active_ && !handler_.slots().empty()) {
    // The processor learns parameters only through process(): hand it the
    // changes in a short silent block so that the saved state includes them.
    // This runs on the main thread under the host's plug-in lock, the lock
    // every block on the reader thread also holds, so the plug-in never sees
    // two process calls at once. Unprepared, the changes wait for the first
    // block instead.
    Vst::ProcessData& data = processData_.data();
    const uint32_t frames = std::min(setup_.maxBlock, kFlushFrames);
    for (int32 b = 0; b < data.numInputs; ++b)
      for (int32 c = 0; c < data.inputs[b].numChannels; ++c)
        std::fill_n(data.inputs[b].channelBuffers32[c], frames, 0.0f);
    events_.clear();
    data.numSamples = static_cast<int32>(frames);
    processWithPending(data);
  }

  StateBlob blob;
  blob.tag = kVst3Facts.stateTag;
  IPtr<MemoryStream> componentStream = owned(new MemoryStream());
  if (component_->getState(componentStream) != kResultOk) {
    error = "The plugin did not return its settings.";
    return false;
  }
  blob.component = streamBytes(*componentStream);
  if (controller_) {
    IPtr<MemoryStream> controllerStream = owned(new MemoryStream());
    if (controller_->getState(controllerStream) == kResultOk) blob.controller = streamBytes(*controllerStream);
  }
  out = encodeState(blob);
  return true;
}

bool Vst3Instance::setState(const std::vector<uint8_t>& state, std::string& error) {
  const std::optional<StateBlob> blob = decodeStateOf(state, kVst3Facts.stateTag, error);
  if (!blob) return false;
  const uint64_t before = handler_.slots().mark();
  if (component_->setState(readStream(blob->component)) != kResultOk) {
    error = "The plugin rejected the saved settings.";
    return false;
  }
  if (controller_) {
    controller_->setComponentState(readStream(blob->component));
    if (!blob->controller.empty()) controller_->setState(readStream(blob->controller));
  }
  // The restored settings win over changes made before them; changes the
  // plug-in made while restoring are newer and stay. The processor holds
  // the restored values already: a controller that asked for them to be
  // reread only follows the restore, and sending them back in their
  // normalised form could round them differently.
  handler_.slots().discardUpTo(before);
  handler_.takeValuesChanged();
  handler_.slots().markSent(controllerValues());
  return true;
}

bool Vst3Instance::openEditor(const std::string& title, std::string& error) {
  // The callbacks outlive the editor (both are members, the editor closed
  // first), so the window's close may call through them.
  return editor_.open(
      controller_.get(), title,
      [this]() {
        if (callbacks_.editorClosed) callbacks_.editorClosed();
      },
      error);
}

void Vst3Instance::closeEditor() { editor_.close(); }

}  // namespace kelp::bridge
