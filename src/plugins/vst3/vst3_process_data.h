#pragma once

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstdint>
#include <vector>

namespace kelp::bridge {

// The ProcessData of one instance with audio bus buffers of its own: one
// 32-bit buffer of maxBlock samples per channel of every audio bus, sized
// from the component's bus infos at prepare() and kept until unprepare(), so
// blocks reuse them. Used under the host's plug-in lock.
class Vst3ProcessData {
 public:
  // Replaces any earlier buffers. False when a bus info cannot be read or a
  // bus reports a negative channel count.
  bool prepare(Steinberg::Vst::IComponent& component, int32_t maxBlock);
  void unprepare();

  Steinberg::Vst::ProcessData& data() { return data_; }
  int32_t inputBusCount() const { return static_cast<int32_t>(inputs_.size()); }
  int32_t outputBusCount() const { return static_cast<int32_t>(outputs_.size()); }

 private:
  bool prepareDirection(Steinberg::Vst::IComponent& component, Steinberg::Vst::BusDirection dir, int32_t maxBlock,
                        std::vector<Steinberg::Vst::AudioBusBuffers>& buses, std::vector<float*>& pointers,
                        std::vector<float>& storage);

  Steinberg::Vst::ProcessData data_;
  std::vector<Steinberg::Vst::AudioBusBuffers> inputs_, outputs_;
  std::vector<float*> inputPointers_, outputPointers_;  // channelBuffers32 of every bus, bus after bus
  std::vector<float> inputStorage_, outputStorage_;     // maxBlock samples per channel
};

}  // namespace kelp::bridge
