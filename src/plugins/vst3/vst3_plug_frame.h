#pragma once

#include "platform/editor_window.h"

#include <pluginterfaces/gui/iplugview.h>

namespace kelp::bridge {

class Vst3RunLoop;

// The editor's channel back to the bridge: its resize requests, and the run
// loop a Linux editor registers its descriptors and timers on. Owned by the
// editor it serves and not reference counted (addRef and release return 1).
// Main thread.
class Vst3PlugFrame : public Steinberg::IPlugFrame {
 public:
  Vst3PlugFrame(platform::EditorWindow* window, Vst3RunLoop& runLoop) : window_(window), runLoop_(runLoop) {}
  virtual ~Vst3PlugFrame() = default;
  Vst3PlugFrame(const Vst3PlugFrame&) = delete;
  Vst3PlugFrame& operator=(const Vst3PlugFrame&) = delete;

  // IPlugFrame and FUnknown give the frame; IRunLoop gives the run loop.
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  // Sizes the window's content to the rectangle, then tells the view with
  // onSize. kInvalidArgument without a view, a rectangle or a window.
  Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;

 private:
  platform::EditorWindow* window_;
  Vst3RunLoop& runLoop_;
};

}  // namespace kelp::bridge
