#pragma once

#include "platform/editor_window.h"
#include "plugins/vst3/vst3_plug_frame.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelp::bridge {

class Vst3RunLoop;

// One plug-in's editor: its view, the plug frame it talks back through and
// the window that holds it. Either all three exist (open) or none does
// (closed). Main thread, under the host's plug-in lock.
class Vst3Editor {
 public:
  // createEditorWindow's signature; tests give windows of their own.
  using WindowFactory = std::function<std::unique_ptr<platform::EditorWindow>(
      const std::string& title, std::int32_t width, std::int32_t height, bool resizable, std::function<void()> onClose,
      std::string& error)>;

  // The platform's editor windows (none in a build without them: every open
  // then fails with a sentence saying so).
  static WindowFactory platformWindows();

  Vst3Editor(Vst3RunLoop& runLoop, WindowFactory windows) : runLoop_(runLoop), windows_(std::move(windows)) {}
  ~Vst3Editor() { close(); }
  Vst3Editor(const Vst3Editor&) = delete;
  Vst3Editor& operator=(const Vst3Editor&) = delete;

  // Opens the controller's "editor" view in a new window titled `title`, or
  // brings the open window to the front. onUserClose runs (main thread) when
  // the user closes the window; the editor then stays open until close().
  // False with a sentence for the user in error; the editor is then closed.
  bool open(Steinberg::Vst::IEditController* controller, const std::string& title, std::function<void()> onUserClose,
            std::string& error);
  // Detaches the view and destroys the window without calling onUserClose;
  // what the plug-in left registered on the run loop is dropped.
  void close();
  bool isOpen() const { return window_ != nullptr; }

  // For tests: the open editor's parts (null while closed).
  platform::EditorWindow* window() const { return window_.get(); }
  Vst3PlugFrame* frame() const { return frame_.get(); }

 private:
  Vst3RunLoop& runLoop_;
  WindowFactory windows_;
  Steinberg::IPtr<Steinberg::IPlugView> view_;
  std::unique_ptr<Vst3PlugFrame> frame_;  // points at window_, so goes before it
  std::unique_ptr<platform::EditorWindow> window_;
};

}  // namespace kelp::bridge
