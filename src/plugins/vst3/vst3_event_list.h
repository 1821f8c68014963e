#pragma once

#include <pluginterfaces/vst/ivstevents.h>

#include <cstdint>
#include <vector>

namespace kelp::bridge {

// The input events of one block. Storage for `capacity` events is taken once
// at construction; addEvent beyond it is refused, so the audio path never
// allocates. Owned by its instance and not reference counted (addRef and
// release return 1). Used only under the host's plug-in lock.
class Vst3EventList : public Steinberg::Vst::IEventList {
 public:
  explicit Vst3EventList(int32_t capacity);
  virtual ~Vst3EventList() = default;

  void clear() { count_ = 0; }
  int32_t capacity() const { return static_cast<int32_t>(events_.size()); }

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  Steinberg::int32 PLUGIN_API getEventCount() override { return count_; }
  Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
  Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

 private:
  std::vector<Steinberg::Vst::Event> events_;
  int32_t count_ = 0;
};

}  // namespace kelp::bridge
