/*
 * Implements the lists in which parameter changes pass between host and processor: a set of
 * queues, one per parameter id, each holding points sorted by sample offset. Queues are allocated
 * up front by setMaxParameters and then taken in order, with used_ marking how many are in use, so
 * adding changes allocates nothing.
 */
#include "plugins/vst3/vst3_parameter_changes.h"

namespace kelp::bridge {

using namespace Steinberg;

Vst3ParamValueQueue::Vst3ParamValueQueue() : points_{} {}

tresult PLUGIN_API Vst3ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Vst::IParamValueQueue::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IParamValueQueue*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API Vst3ParamValueQueue::getPoint(int32 index, int32& sampleOffset, Vst::ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  sampleOffset = points_[index].offset;
  value = points_[index].value;
  return kResultOk;
}

// Keeps offsets ascending and unique. With points at 0, 10 and 20, adding 10 replaces the value at
// index 1, while adding 15 moves 20 up and lands at index 2. A full queue still accepts a new
// value for an offset it holds, but refuses a new offset and leaves index untouched.
tresult PLUGIN_API Vst3ParamValueQueue::addPoint(int32 sampleOffset, Vst::ParamValue value, int32& index) {
  int32 at = 0;
  while (at < count_ && points_[at].offset < sampleOffset) ++at;
  if (at < count_ && points_[at].offset == sampleOffset) {
    points_[at].value = value;
    index = at;
    return kResultOk;
  }
  if (count_ >= kPointCapacity) return kResultFalse;
  // Runs from the end down so that no point is overwritten before it has been copied.
  for (int32 i = count_; i > at; --i) points_[i] = points_[i - 1];
  points_[at] = {sampleOffset, value};
  ++count_;
  index = at;
  return kResultOk;
}

Vst3ParameterChanges::Vst3ParameterChanges(int32_t maxParameters) { setMaxParameters(maxParameters); }

// Only grows: a smaller n keeps the queues there are. It allocates, so it belongs outside the
// audio path.
void Vst3ParameterChanges::setMaxParameters(int32_t n) {
  while (static_cast<int32_t>(queues_.size()) < n) queues_.push_back(std::make_unique<Vst3ParamValueQueue>());
}

tresult PLUGIN_API Vst3ParameterChanges::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Vst::IParameterChanges::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IParameterChanges*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

Vst::IParamValueQueue* PLUGIN_API Vst3ParameterChanges::getParameterData(int32 index) {
  if (index < 0 || index >= used_) return nullptr;
  return queues_[static_cast<size_t>(index)].get();
}

// An id already in use gets its existing queue back. When no queue is left the result is null and
// index stays as it was.
Vst::IParamValueQueue* PLUGIN_API Vst3ParameterChanges::addParameterData(const Vst::ParamID& id, int32& index) {
  for (int32 i = 0; i < used_; ++i) {
    if (queues_[static_cast<size_t>(i)]->getParameterId() == id) {
      index = i;
      return queues_[static_cast<size_t>(i)].get();
    }
  }
  Vst3ParamValueQueue* q = appendQueue(id);
  if (q != nullptr) index = used_ - 1;
  return q;
}

// Does not look for duplicates, so a direct caller must pass an id not yet in use;
// addParameterData would find only the first of two.
Vst3ParamValueQueue* Vst3ParameterChanges::appendQueue(Vst::ParamID id) {
  if (used_ >= static_cast<int32>(queues_.size())) return nullptr;
  Vst3ParamValueQueue* q = queues_[static_cast<size_t>(used_)].get();
  q->reset(id);
  ++used_;
  return q;
}

}  // namespace kelp::bridge
