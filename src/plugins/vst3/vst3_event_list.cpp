/*
 * Stores events in a vector sized once, where count_ marks the part in use: addEvent appends
 * there, getEvent reads below it, and clear() only resets it.
 */
#include "plugins/vst3/vst3_event_list.h"

namespace kelp::bridge {

using namespace Steinberg;

Vst3EventList::Vst3EventList(int32_t capacity) : events_(capacity > 0 ? capacity : 0) {}

tresult PLUGIN_API Vst3EventList::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Vst::IEventList::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IEventList*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API Vst3EventList::getEvent(int32 index, Vst::Event& e) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  e = events_[static_cast<size_t>(index)];
  return kResultOk;
}

tresult PLUGIN_API Vst3EventList::addEvent(Vst::Event& e) {
  // With a capacity of 2, the third event gets kResultFalse and count_ stays 2.
  if (count_ >= capacity()) return kResultFalse;
  events_[static_cast<size_t>(count_++)] = e;
  return kResultOk;
}

}  // namespace kelp::bridge
