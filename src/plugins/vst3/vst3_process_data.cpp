/*
 * Lays out the audio buffers of each direction in three layers: one run of floats, a flat table of
 * channel pointers into it, and bus records pointing into that table. prepare() publishes the
 * result in data_. These are raw pointers, so the vectors must not be resized while data_ refers
 * to them.
 */
#include "plugins/vst3/vst3_process_data.h"

namespace kelp::bridge {

using namespace Steinberg;

bool Vst3ProcessData::prepareDirection(Vst::IComponent& component, Vst::BusDirection dir, int32_t maxBlock,
                                       std::vector<Vst::AudioBusBuffers>& buses, std::vector<float*>& pointers,
                                       std::vector<float>& storage) {
  const int32 count = component.getBusCount(Vst::kAudio, dir);
  std::vector<int32> channels;
  // Channels are counted in a first pass because the vectors need their final size before
  // addresses into them are taken.
  size_t totalChannels = 0;
  for (int32 i = 0; i < count; ++i) {
    Vst::BusInfo info{};
    if (component.getBusInfo(Vst::kAudio, dir, i, info) != kResultOk || info.channelCount < 0) return false;
    channels.push_back(info.channelCount);
    totalChannels += static_cast<size_t>(info.channelCount);
  }
  // A negative maxBlock would become a huge size_t, so it counts as zero.
  const size_t block = static_cast<size_t>(maxBlock > 0 ? maxBlock : 0);
  storage.assign(totalChannels * block, 0.0f);
  pointers.assign(totalChannels, nullptr);
  buses.assign(static_cast<size_t>(count > 0 ? count : 0), Vst::AudioBusBuffers{});
  // Runs on across buses: with a stereo bus, a mono bus and 512 samples, the channels start at 0,
  // 512 and 1024, and the mono bus's table begins at pointers[2].
  size_t next = 0;
  for (size_t b = 0; b < buses.size(); ++b) {
    buses[b].numChannels = channels[b];
    buses[b].silenceFlags = 0;
    buses[b].channelBuffers32 = channels[b] > 0 ? pointers.data() + next : nullptr;
    for (int32 c = 0; c < channels[b]; ++c, ++next) pointers[next] = storage.data() + next * block;
  }
  return true;
}

bool Vst3ProcessData::prepare(Vst::IComponent& component, int32_t maxBlock) {
  unprepare();
  if (!prepareDirection(component, Vst::kInput, maxBlock, inputs_, inputPointers_, inputStorage_) ||
      !prepareDirection(component, Vst::kOutput, maxBlock, outputs_, outputPointers_, outputStorage_)) {
    // Inputs may already be built when the outputs fail; clearing both leaves no half-prepared
    // state.
    unprepare();
    return false;
  }
  data_.symbolicSampleSize = Vst::kSample32;
  data_.numInputs = inputBusCount();
  data_.numOutputs = outputBusCount();
  data_.inputs = inputs_.empty() ? nullptr : inputs_.data();
  data_.outputs = outputs_.empty() ? nullptr : outputs_.data();
  return true;
}

void Vst3ProcessData::unprepare() {
  // Emptied along with the vectors, so that data_ keeps no pointer to bus records that are gone.
  data_.numInputs = data_.numOutputs = 0;
  data_.inputs = data_.outputs = nullptr;
  data_.numSamples = 0;
  inputs_.clear();
  outputs_.clear();
  inputPointers_.clear();
  outputPointers_.clear();
  inputStorage_ = {};
  outputStorage_ = {};
}

}  // namespace kelp::bridge
