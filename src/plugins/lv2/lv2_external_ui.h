#pragma once

#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelp::bridge {

// The UI types of UIs that open top-level windows of their own instead of
// being embedded (the external-ui extension, in its two spellings).
inline constexpr const char* kExternalUiWidget = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget";
inline constexpr const char* kExternalUiWidgetOld = "http://lv2plug.in/ns/extensions/ui#external";

// One external UI: its library loaded by hand (suil has no wrapper for this
// type), instantiated with the external-ui host feature, and driven through
// the widget's run/show/hide. Main thread.
class Lv2ExternalUi {
 public:
  Lv2ExternalUi() = default;
  // Hides the UI, ends it and unloads its library.
  ~Lv2ExternalUi();
  Lv2ExternalUi(const Lv2ExternalUi&) = delete;
  Lv2ExternalUi& operator=(const Lv2ExternalUi&) = delete;

  // Loads binaryPath and instantiates the UI uiUri of pluginUri with
  // features (null-terminated; the external-ui host feature is added here).
  // The UI names its windows `title`; onClosed runs, from inside run(), when
  // the user closed them. False (and nothing loaded) when the library, the UI
  // or its widget is missing.
  bool open(const std::string& uiUri, const std::string& pluginUri, const std::string& bundlePath,
            const std::string& binaryPath, LV2UI_Write_Function write, LV2UI_Controller controller,
            const LV2_Feature* const* features, const std::string& title, std::function<void()> onClosed);

  void show();
  // Lets the UI handle its window's events and draw; call often.
  void run();
  void portEvent(uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);

 private:
  // The extension's C layout: the host's side, passed as a feature.
  struct Host {
    void (*uiClosed)(LV2UI_Controller controller);
    const char* pluginHumanId;
  };
  // The UI's side: what instantiate() writes as its widget.
  struct Widget {
    void (*run)(Widget* self);
    void (*show)(Widget* self);
    void (*hide)(Widget* self);
  };

  void* library_ = nullptr;
  const LV2UI_Descriptor* descriptor_ = nullptr;
  LV2UI_Handle handle_ = nullptr;
  Widget* widget_ = nullptr;
  // The UI is given `this` as its controller for uiClosed, so the host's
  // own controller and write function are called from here.
  Host host_{};
  std::string title_;
  std::function<void()> onClosed_;
  LV2UI_Write_Function write_ = nullptr;
  LV2UI_Controller controller_ = nullptr;
};

}  // namespace kelp::bridge
