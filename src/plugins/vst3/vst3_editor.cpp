/*
 * Builds a plug-in's editor in a fixed order: view from the controller, window in the view's size,
 * platform check, frame, attachment, and only then a visible window. A step that fails undoes the
 * earlier ones, leaving view, frame and window null so that open() can be tried again. close()
 * takes the same parts down from the view outwards, and the destructor runs it too.
 */
#include "plugins/vst3/vst3_editor.h"

#include "kelp_build_config.h"
#include "plugins/vst3/vst3_run_loop_linux.h"

#include <utility>

namespace kelp::bridge {

using namespace Steinberg;

namespace {

const char* const kNoWindow = "This plugin has no window.";
const char* const kUnsupportedSystem = "This plugin's window does not support this system.";

// The VST3 platform type of a window's handle.
FIDString platformType(platform::WindowHandleKind kind) {
  switch (kind) {
    case platform::WindowHandleKind::X11Window:
      return kPlatformTypeX11EmbedWindowID;
  }
  // Null for a handle kind without a VST3 type; open() then reports an unsupported system.
  return nullptr;
}
const char* const kDidNotOpen = "The plugin window did not open.";

}  // namespace

Vst3Editor::WindowFactory Vst3Editor::platformWindows() {
  return [](const std::string& title, std::int32_t width, std::int32_t height, bool resizable,
            std::function<void()> onClose, std::string& error) -> std::unique_ptr<platform::EditorWindow> {
    // Outside a template both branches are still checked, so createEditorWindow must be declared
    // even in a build without windows.
    if constexpr (build::kEditorWindows) {
      return platform::createEditorWindow(title, width, height, resizable, std::move(onClose), error);
    } else {
      error = "Plugin editor windows are not available on this system yet.";
      return nullptr;
    }
  };
}

bool Vst3Editor::open(Vst::IEditController* controller, const std::string& title, std::function<void()> onUserClose,
                      std::string& error) {
  if (window_) {
    window_->bringToFront();
    return true;
  }
  if (!controller) {
    error = kNoWindow;
    return false;
  }
  // owned() adopts the reference createView() returns, so clearing view_ releases the view.
  view_ = owned(controller->createView(Vst::ViewType::kEditor));
  if (!view_) {
    error = kNoWindow;
    return false;
  }
  ViewRect size;  // all zero: a view that does not say gets the window's default
  view_->getSize(&size);
  const bool resizable = view_->canResize() == kResultTrue;
  std::string windowError;
  // With no factory set, windowError stays empty and the general sentence below is reported.
  window_ = windows_ ? windows_(
                           title, size.getWidth(), size.getHeight(), resizable,
                           [onUserClose = std::move(onUserClose)]() {
                             if (onUserClose) onUserClose();
                           },
                           windowError)
                     : nullptr;
  if (!window_) {
    view_ = nullptr;
    error = windowError.empty() ? "Could not open a window for this plugin." : windowError;
    return false;
  }
  const FIDString type = platformType(window_->handleKind());
  if (type == nullptr || view_->isPlatformTypeSupported(type) != kResultTrue) {
    window_.reset();
    view_ = nullptr;
    error = kUnsupportedSystem;
    return false;
  }
  // Set before attached(), during which the view may already ask its frame for a resize or the run
  // loop.
  frame_ = std::make_unique<Vst3PlugFrame>(window_.get(), runLoop_);
  view_->setFrame(frame_.get());
  if (view_->attached(window_->parentHandle(), type) == kResultOk) {
    window_->show();
    return true;
  }
  view_->setFrame(nullptr);
  view_ = nullptr;
  // Whatever the view registered before it gave up goes with it.
  runLoop_.dropAll();
  frame_.reset();
  window_.reset();
  error = kDidNotOpen;
  return false;
}

void Vst3Editor::close() {
  // Read before view_ is cleared. A repeated close(), such as the destructor's, thus leaves the
  // run loop's handlers alone.
  const bool wasOpen = view_ || window_;
  if (view_) {
    // The view must leave the parent window while that window still exists.
    view_->removed();
    view_->setFrame(nullptr);
    view_ = nullptr;
  }
  // After removed(): a plug-in that forgot to unregister loses its handlers
  // here, before its frame, its window or (later) its module go away.
  if (wasOpen) runLoop_.dropAll();
  frame_.reset();
  window_.reset();
}

}  // namespace kelp::bridge
