#include "platform/editor_window.h"

// A build without editor windows: the host answers every window request with
// this sentence, and the hello reply says there are none.

namespace kelp::bridge::platform {

std::unique_ptr<EditorWindow> createEditorWindow(const std::string& /*title*/, std::int32_t /*width*/,
                                                 std::int32_t /*height*/, bool /*resizable*/,
                                                 std::function<void()> /*onClose*/, std::string& error) {
  error = "Plugin editor windows are not available on this system yet.";
  return nullptr;
}

bool editorWindowsAvailable() { return false; }

}  // namespace kelp::bridge::platform
