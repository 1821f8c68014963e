#pragma once

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kelp::bridge {

// The points of one parameter within one block, kept in sample-offset order.
// A point added at an offset that already has one replaces its value. Room
// for kPointCapacity points is taken at construction; more are refused.
// Owned by its Vst3ParameterChanges; not reference counted.
class Vst3ParamValueQueue : public Steinberg::Vst::IParamValueQueue {
 public:
  static constexpr int32_t kPointCapacity = 16;

  Vst3ParamValueQueue();
  virtual ~Vst3ParamValueQueue() = default;

  void reset(Steinberg::Vst::ParamID id) {
    id_ = id;
    count_ = 0;
  }

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
  Steinberg::int32 PLUGIN_API getPointCount() override { return count_; }
  Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                         Steinberg::Vst::ParamValue& value) override;
  Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                         Steinberg::int32& index) override;

 private:
  struct Point {
    int32_t offset;
    double value;
  };
  Steinberg::Vst::ParamID id_ = 0;
  Point points_[kPointCapacity];
  int32_t count_ = 0;
};

// The parameter changes handed to the processor with one block. Queues are
// created up front (setMaxParameters) and reused: clearQueue() only forgets
// which are in use, so filling them on the audio path allocates nothing.
// Owned by its instance; not reference counted. Used under the plug-in lock.
class Vst3ParameterChanges : public Steinberg::Vst::IParameterChanges {
 public:
  explicit Vst3ParameterChanges(int32_t maxParameters);
  virtual ~Vst3ParameterChanges() = default;

  // Makes room for at least n queues (allocates; not for the audio path).
  void setMaxParameters(int32_t n);
  int32_t maxParameters() const { return static_cast<int32_t>(queues_.size()); }
  void clearQueue() { used_ = 0; }

  // A fresh queue for an id the caller knows has none in this block yet;
  // null when every queue is taken. Skips the search of addParameterData,
  // so filling n distinct ids costs n steps, not n squared.
  Vst3ParamValueQueue* appendQueue(Steinberg::Vst::ParamID id);

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  Steinberg::int32 PLUGIN_API getParameterCount() override { return used_; }
  Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
  // The queue of id, added when absent; null when every queue is taken.
  Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                Steinberg::int32& index) override;

 private:
  std::vector<std::unique_ptr<Vst3ParamValueQueue>> queues_;
  int32_t used_ = 0;
};

}  // namespace kelp::bridge
