#include "plugins/lv2/lv2_editor.h"

#include "kelp_build_config.h"
#include "plugins/lv2/lv2_world.h"

#include <suil/suil.h>

#include <lv2/ui/ui.h>

#include <utility>

namespace kelp::bridge {

namespace {

const char* const kNoWindow = "This plugin has no window.";

// The plug-in's first UI that suil can embed in an X11 window, or null;
// uiType is set to the UI's own type.
const LilvUI* embeddableUi(LilvWorld* world, const LilvPlugin* plugin, const LilvNode** uiType) {
  if (!world || !plugin) return nullptr;
  LilvUIs* uis = lilv_plugin_get_uis(plugin);
  if (!uis) return nullptr;
  Lv2Node container(lilv_new_uri(world, LV2_UI__X11UI));
  const LilvUI* found = nullptr;
  LILV_FOREACH(uis, it, uis) {
    const LilvUI* ui = lilv_uis_get(uis, it);
    const LilvNode* type = nullptr;
    if (lilv_ui_is_supported(ui, suil_ui_supported, container.get(), &type) && lilv_ui_get_binary_uri(ui)) {
      found = ui;
      if (uiType) *uiType = type;
      break;
    }
  }
  // The UI objects belong to the plug-in's data, not to the collection.
  lilv_uis_free(uis);
  return found;
}

}  // namespace

struct Lv2Editor::Session {
  std::unique_ptr<platform::EditorWindow> window;
};

Lv2Editor::WindowFactory Lv2Editor::platformWindows() {
  return [](const std::string& title, std::int32_t width, std::int32_t height, bool resizable,
            std::function<void()> onClose, std::string& error) -> std::unique_ptr<platform::EditorWindow> {
    if constexpr (build::kEditorWindows) {
      return platform::createEditorWindow(title, width, height, resizable, std::move(onClose), error);
    } else {
      error = "Plugin editor windows are not available on this system yet.";
      return nullptr;
    }
  };
}

bool Lv2Editor::hasEditor(LilvWorld* world, const LilvPlugin* plugin) {
  return embeddableUi(world, plugin, nullptr) != nullptr;
}

Lv2Editor::Lv2Editor(WindowFactory windows) : windows_(std::move(windows)) {}

Lv2Editor::~Lv2Editor() { close(); }

bool Lv2Editor::open(const Lv2EditorHost& /*host*/, const std::string& /*title*/, std::function<void()> /*onClosed*/,
                     std::string& error) {
  if (session_) {
    session_->window->bringToFront();
    return true;
  }
  error = kNoWindow;
  return false;
}

void Lv2Editor::close() { session_.reset(); }

bool Lv2Editor::isOpen() const { return session_ != nullptr; }

void Lv2Editor::controlChanged(uint32_t /*port*/, float /*value*/) {}

platform::EditorWindow* Lv2Editor::window() const { return session_ ? session_->window.get() : nullptr; }

}  // namespace kelp::bridge
