/*
 * Checks that the process data mirrors a component's audio buses and supplies sample buffers for
 * their channels. A fake component reports whatever bus layout the test puts in its two vectors,
 * and prepare turns that layout into the structure passed to a processor. The layout is read at
 * prepare time, so changing the vectors takes effect only with the next prepare. Unpreparing, or
 * failing to prepare, leaves no output buses.
 */
#include "plugins/vst3/vst3_process_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::bridge {
namespace {

using namespace Steinberg;

// Only the bus queries matter to the process data.
class BusOnlyComponent : public Vst::IComponent {
 public:
  std::vector<int32> inputs, outputs;  // channel count per audio bus
  bool failInfo = false;

  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  // Constant counts, because the test keeps this object on the stack and a release must never
  // delete it.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
  tresult PLUGIN_API terminate() override { return kResultOk; }
  tresult PLUGIN_API getControllerClassId(TUID) override { return kNotImplemented; }
  tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kNotImplemented; }
  int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection dir) override {
    // Reports no event buses, so only audio shapes the result.
    if (type != Vst::kAudio) return 0;
    return static_cast<int32>((dir == Vst::kInput ? inputs : outputs).size());
  }
  tresult PLUGIN_API getBusInfo(Vst::MediaType, Vst::BusDirection dir, int32 index, Vst::BusInfo& info) override {
    // The bus count is still reported when this fails, so prepare meets the error only after
    // learning that there are buses.
    if (failInfo) return kResultFalse;
    // An index outside the vector throws here instead of reading past its end.
    info.channelCount = (dir == Vst::kInput ? inputs : outputs).at(static_cast<size_t>(index));
    return kResultOk;
  }
  tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
  tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
  tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
  tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
};

TEST(Vst3ProcessData, BuffersForEveryChannelOfEveryBus) {
  BusOnlyComponent component;
  component.inputs = {2, 1};
  component.outputs = {2, 0, 6};
  Vst3ProcessData pd;
  ASSERT_TRUE(pd.prepare(component, 256));
  Vst::ProcessData& d = pd.data();
  ASSERT_EQ(d.numInputs, 2);
  ASSERT_EQ(d.numOutputs, 3);
  EXPECT_EQ(d.symbolicSampleSize, Vst::kSample32);
  EXPECT_EQ(d.outputs[1].numChannels, 0);
  EXPECT_EQ(d.outputs[2].numChannels, 6);
  // Every channel is writable for the whole block, and no two overlap.
  std::vector<float*> all;
  for (int32 b = 0; b < d.numInputs; ++b)
    for (int32 c = 0; c < d.inputs[b].numChannels; ++c) all.push_back(d.inputs[b].channelBuffers32[c]);
  for (int32 b = 0; b < d.numOutputs; ++b)
    for (int32 c = 0; c < d.outputs[b].numChannels; ++c) all.push_back(d.outputs[b].channelBuffers32[c]);
  // Inputs give 2 + 1 channels and outputs 2 + 0 + 6, so 11 in total; the empty bus keeps its
  // place but adds no pointer.
  ASSERT_EQ(all.size(), 11u);
  // Each channel is filled with its own number before any is read back, so a later channel written
  // over the first sample of an earlier one shows up as a wrong value.
  for (size_t i = 0; i < all.size(); ++i)
    for (int s = 0; s < 256; ++s) all[i][s] = static_cast<float>(i);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i][0], static_cast<float>(i));

  // A second prepare with other buses replaces the first.
  component.inputs = {};
  component.outputs = {1};
  ASSERT_TRUE(pd.prepare(component, 16));
  EXPECT_EQ(pd.data().numInputs, 0);
  EXPECT_EQ(pd.data().inputs, nullptr);
  EXPECT_EQ(pd.data().outputs[0].numChannels, 1);

  pd.unprepare();
  EXPECT_EQ(pd.data().numOutputs, 0);
  EXPECT_EQ(pd.data().outputs, nullptr);

  component.outputs = {2};
  component.failInfo = true;
  // One output bus is announced but its info cannot be read, so the count must stay 0 rather than
  // describe a half-built bus.
  EXPECT_FALSE(pd.prepare(component, 16));
  EXPECT_EQ(pd.data().numOutputs, 0);
}

}  // namespace
}  // namespace kelp::bridge
