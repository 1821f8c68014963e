/*
 * Loads a UI library by hand, picks the descriptor whose URI matches, instantiates it and drives
 * the widget it returns. Until open() has succeeded, show(), run() and portEvent() do nothing. The
 * UI gets this object as its controller, so its writes and its close notice arrive here and are
 * passed on to the caller's function and callback. A failed open() leaves the pointers null, so
 * the destructor finds nothing to end.
 */
#include "plugins/lv2/lv2_external_ui.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kelp::bridge {

namespace {

// The host feature's URIs, in the extension's two spellings.
const char* const kHostFeature = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host";
const char* const kHostFeatureOld = "http://lv2plug.in/ns/extensions/ui#external";

}  // namespace

// The widget is hidden while its instance still exists, and the library handle is closed last
// because hide and cleanup are code inside that library.
Lv2ExternalUi::~Lv2ExternalUi() {
  if (widget_ && widget_->hide) widget_->hide(widget_);
  if (descriptor_ && handle_ && descriptor_->cleanup) descriptor_->cleanup(handle_);
  if (library_) dlclose(library_);
}

bool Lv2ExternalUi::open(const std::string& uiUri, const std::string& pluginUri, const std::string& bundlePath,
                         const std::string& binaryPath, LV2UI_Write_Function write, LV2UI_Controller controller,
                         const LV2_Feature* const* features, const std::string& title, std::function<void()> onClosed) {
  // Never really unloaded (see the editor's pinning of UI libraries).
  library_ = dlopen(binaryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library_) return false;
  const auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library_, "lv2ui_descriptor"));
  // Asks for descriptors by index until one matches or the library returns null, which marks the
  // end. Without the entry symbol the loop body never runs and descriptor_ stays null.
  for (uint32_t i = 0; entry; ++i) {
    const LV2UI_Descriptor* d = entry(i);
    if (!d) break;
    if (d->URI && uiUri == d->URI) {
      descriptor_ = d;
      break;
    }
  }
  if (!descriptor_ || !descriptor_->instantiate) {
    descriptor_ = nullptr;
    dlclose(library_);
    library_ = nullptr;
    return false;
  }

  title_ = title;
  onClosed_ = std::move(onClosed);
  write_ = write;
  controller_ = controller;
  host_.uiClosed = [](LV2UI_Controller self) {
    auto* ui = static_cast<Lv2ExternalUi*>(self);
    if (ui->onClosed_) ui->onClosed_();
  };
  // Points into title_, a member, so the name stays readable for the UI as long as this object
  // exists.
  host_.pluginHumanId = title_.c_str();
  std::vector<LV2_Feature> added{{kHostFeature, &host_}, {kHostFeatureOld, &host_}};
  std::vector<const LV2_Feature*> all;
  for (const LV2_Feature* const* f = features; f && *f; ++f) all.push_back(*f);
  for (const LV2_Feature& f : added) all.push_back(&f);
  all.push_back(nullptr);

  // The UI calls back with the controller it was given, for its writes as
  // for uiClosed: it is this object, which passes writes on.
  const LV2UI_Write_Function forward = [](LV2UI_Controller self, uint32_t port, uint32_t size, uint32_t protocol,
                                          const void* buffer) {
    auto* ui = static_cast<Lv2ExternalUi*>(self);
    if (ui->write_) ui->write_(ui->controller_, port, size, protocol, buffer);
  };
  LV2UI_Widget widget = nullptr;
  handle_ =
      descriptor_->instantiate(descriptor_, pluginUri.c_str(), bundlePath.c_str(), forward, this, &widget, all.data());
  widget_ = static_cast<Widget*>(widget);
  // show() and run() call these two pointers without testing them, so a widget lacking either is
  // refused here. hide may be null: the destructor checks it.
  if (!handle_ || !widget_ || !widget_->run || !widget_->show) {
    if (handle_ && descriptor_->cleanup) descriptor_->cleanup(handle_);
    handle_ = nullptr;
    widget_ = nullptr;
    descriptor_ = nullptr;
    dlclose(library_);
    library_ = nullptr;
    return false;
  }
  return true;
}

void Lv2ExternalUi::show() {
  if (widget_) widget_->show(widget_);
}

void Lv2ExternalUi::run() {
  if (widget_) widget_->run(widget_);
}

void Lv2ExternalUi::portEvent(uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
  if (descriptor_ && handle_ && descriptor_->port_event) descriptor_->port_event(handle_, port, size, protocol, buffer);
}

}  // namespace kelp::bridge
