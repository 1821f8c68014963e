#pragma once

#include "plugins/lv2/lv2_urid_map.h"

#include <lilv/lilv.h>

#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {

// One snapshot of an LV2 plug-in's settings through lilv's state API: its
// control input values (asked for through a function) and the plug-in's own
// state:interface properties. Text form is lilv's Turtle. A file path in it
// is what the instance's path features made of it when it was saved: a path
// relative to the instance's scratch folder (whose files the bridge's
// container carries), or an absolute one, which names the same file on the
// same computer.
class Lv2State {
 public:
  Lv2State() = default;
  explicit Lv2State(LilvState* state) : state_(state) {}

  // The instance's settings now; save() of the plug-in runs on this thread.
  // features go to the plug-in's save() (lilv adds its path features).
  static Lv2State fromInstance(const LilvPlugin* plugin, LilvInstance* instance, Lv2UridMap& urids,
                               LilvGetPortValueFunc getValue, void* user, const LV2_Feature* const* features);
  // The plug-in's default state (state:state in its data), or none.
  static Lv2State defaultOf(LilvWorld* world, const LilvPlugin* plugin, Lv2UridMap& urids);
  // Text from toText, or none when it does not parse strictly (or nests
  // deeper than kMaxLv2Nesting, or ends inside an IRI).
  static Lv2State fromText(LilvWorld* world, Lv2UridMap& urids, const std::string& text);
  // Every file path the text names, as a restore would hand it to the
  // plug-in: file URIs (with prefixes and the base applied) and atom:Path
  // literals. ok is false when the text does not read as a whole, or not
  // strictly (as fromText).
  static std::vector<std::string> pathsIn(const std::string& text, bool& ok);

  explicit operator bool() const { return state_ != nullptr; }
  // The URI of the plug-in the state belongs to, empty when it names none.
  std::string pluginUri() const;
  std::string toText(LilvWorld* world, Lv2UridMap& urids) const;
  // Restores the properties into instance (which must not be running) and
  // each port value through setValue.
  void restore(LilvInstance* instance, LilvSetPortValueFunc setValue, void* user,
               const LV2_Feature* const* features) const;

 private:
  struct Free {
    void operator()(LilvState* s) const { lilv_state_free(s); }
  };
  std::unique_ptr<LilvState, Free> state_;
};

}  // namespace kelp::bridge
