/*
 * Lets tests drive editor code without a real plug-in or a display. The plug-in side is built on
 * Counted, so a reference kept too long or dropped too soon shows in refs or *destroyed. A test
 * sets the answers of a FakeView and points a FakeController at it, whose createView then hands it
 * out. FakeWindow is not reference counted; it reports to a WindowRecord that it shares with the
 * test. Calls are logged as strings in the order they came, but view and window keep separate
 * logs.
 */
#pragma once

// Stand-ins for a plug-in's editor parts and for an editor window, each
// recording what the bridge did to it.

#include "platform/editor_window.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

// Reference counting as a plug-in does it: starts at 1 (the creator's), and
// the object deletes itself at 0, setting *destroyed first when given.
template <typename Interface>
class Counted : public Interface {
 public:
  // Virtual because release() deletes through Counted: without it the members of a derived fake,
  // such as its log or callback, would not be destroyed.
  virtual ~Counted() = default;
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override {
    // Only the exact interface and FUnknown are answered. An interface in between, such as
    // IPluginBase beneath IEditController, gets kNoInterface.
    if (Steinberg::FUnknownPrivate::iidEqual(iid, Interface::iid) ||
        Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid)) {
      // The pointer handed out carries its own reference, which the caller has to release.
      addRef();
      *obj = static_cast<Interface*>(this);
      return Steinberg::kResultOk;
    }
    *obj = nullptr;
    return Steinberg::kNoInterface;
  }
  Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
  Steinberg::uint32 PLUGIN_API release() override {
    // The new count is kept in a local because refs is gone once the object has deleted itself,
    // yet the count must still be returned.
    const Steinberg::uint32 left = --refs;
    if (left == 0) {
      if (destroyed) *destroyed = true;
      delete this;
    }
    return left;
  }
  // Atomic, so the count stays right when references are taken and dropped on different threads.
  std::atomic<Steinberg::uint32> refs{1};
  // Belongs to the test and must outlive this object, since the last release() writes to it.
  bool* destroyed = nullptr;
};

class FakeEventHandler : public Counted<Steinberg::Linux::IEventHandler> {
 public:
  void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override {
    ++calls;
    // Read before onCall, which may itself add or drop references. If only the creator's reference
    // exists this is 1; a caller that holds one of its own during the call makes it 2.
    refsDuringCall = refs.load();
    if (onCall) onCall(fd);
  }
  int calls = 0;
  Steinberg::uint32 refsDuringCall = 0;
  std::function<void(int fd)> onCall;
};

class FakeTimerHandler : public Counted<Steinberg::Linux::ITimerHandler> {
 public:
  void PLUGIN_API onTimer() override {
    ++calls;
    // Taken ahead of the callback for the same reason as in FakeEventHandler.
    refsDuringCall = refs.load();
    if (onCall) onCall();
  }
  int calls = 0;
  Steinberg::uint32 refsDuringCall = 0;
  std::function<void()> onCall;
};

// A view whose answers the test chooses; it logs each call by name.
class FakeView : public Counted<Steinberg::IPlugView> {
 public:
  Steinberg::tresult PLUGIN_API isPlatformTypeSupported(Steinberg::FIDString type) override {
    log.push_back(std::string("isPlatformTypeSupported ") + type);
    return supported ? Steinberg::kResultTrue : Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API attached(void* parent, Steinberg::FIDString type) override {
    log.push_back(std::string("attached ") + type);
    // Stored before onAttached runs, so the callback can already see the parent. attachResult is
    // read after it, so the callback can still change the answer.
    attachedParent = parent;
    if (onAttached) onAttached();
    return attachResult;
  }
  Steinberg::tresult PLUGIN_API removed() override {
    log.push_back("removed");
    return Steinberg::kResultOk;
  }
  Steinberg::tresult PLUGIN_API onWheel(float) override { return Steinberg::kResultFalse; }
  Steinberg::tresult PLUGIN_API onKeyDown(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API onKeyUp(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API getSize(Steinberg::ViewRect* size) override {
    log.push_back("getSize");
    *size = rect;
    return Steinberg::kResultOk;
  }
  Steinberg::tresult PLUGIN_API onSize(Steinberg::ViewRect* newSize) override {
    // Only logs the new size. rect stays as it was, so getSize goes on answering 300x200 unless
    // the test changes rect itself.
    log.push_back("onSize " + std::to_string(newSize->getWidth()) + "x" + std::to_string(newSize->getHeight()));
    return Steinberg::kResultOk;
  }
  Steinberg::tresult PLUGIN_API onFocus(Steinberg::TBool) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API setFrame(Steinberg::IPlugFrame* f) override {
    log.push_back(f ? "setFrame" : "setFrame null");
    // Kept without addRef, so it is a borrowed pointer that is valid only as long as its owner
    // keeps the frame alive.
    frame = f;
    return Steinberg::kResultOk;
  }
  Steinberg::tresult PLUGIN_API canResize() override {
    log.push_back("canResize");
    return resizable ? Steinberg::kResultTrue : Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API checkSizeConstraint(Steinberg::ViewRect*) override { return Steinberg::kResultOk; }

  Steinberg::ViewRect rect{0, 0, 300, 200};
  bool supported = true;
  bool resizable = false;
  Steinberg::tresult attachResult = Steinberg::kResultOk;
  std::function<void()> onAttached;  // runs inside attached()
  Steinberg::IPlugFrame* frame = nullptr;
  void* attachedParent = nullptr;
  std::vector<std::string> log;
};

// A controller that only makes views: view() is handed out (with a reference
// for the caller) for the "editor" type; null when view is null.
class FakeController : public Counted<Steinberg::Vst::IEditController> {
 public:
  Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown*) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API terminate() override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream*) override { return Steinberg::kResultOk; }
  Steinberg::int32 PLUGIN_API getParameterCount() override { return 0; }
  Steinberg::tresult PLUGIN_API getParameterInfo(Steinberg::int32, Steinberg::Vst::ParameterInfo&) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue,
                                                      Steinberg::Vst::String128) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID, Steinberg::Vst::TChar*,
                                                      Steinberg::Vst::ParamValue&) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::Vst::ParamValue PLUGIN_API normalizedParamToPlain(Steinberg::Vst::ParamID,
                                                               Steinberg::Vst::ParamValue v) override {
    return v;
  }
  Steinberg::Vst::ParamValue PLUGIN_API plainParamToNormalized(Steinberg::Vst::ParamID,
                                                               Steinberg::Vst::ParamValue v) override {
    return v;
  }
  Steinberg::Vst::ParamValue PLUGIN_API getParamNormalized(Steinberg::Vst::ParamID) override { return 0; }
  Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override {
    return Steinberg::kResultFalse;
  }
  Steinberg::tresult PLUGIN_API setComponentHandler(Steinberg::Vst::IComponentHandler*) override {
    return Steinberg::kResultOk;
  }
  Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) override {
    // Requests that are refused are recorded too. A null name is logged as "(null)" because a
    // std::string cannot be built from a null pointer.
    viewTypes.emplace_back(name ? name : "(null)");
    if (!view || !name || std::strcmp(name, Steinberg::Vst::ViewType::kEditor) != 0) return nullptr;
    // Each successful call adds a reference, so the caller's release() leaves the test's own
    // reference in place.
    view->addRef();
    return view;
  }
  // Not owned: the controller never releases it, so the test must keep the view alive for as long
  // as createView may be called.
  FakeView* view = nullptr;
  std::vector<std::string> viewTypes;
};

// What happened to the windows one factory made; shared with the windows so
// it outlives them.
struct WindowRecord {
  std::string title;
  std::int32_t width = 0, height = 0;
  bool resizable = false;
  std::vector<std::string> log;
  int made = 0;
  // FakeWindow itself changes only this count and the log. The remaining fields are for whoever
  // makes the windows to fill in.
  int alive = 0;
  std::function<void()> onClose;  // the last window's close callback
};

class FakeWindow : public platform::EditorWindow {
 public:
  // The body has to use record_, because the parameter is empty after the move.
  explicit FakeWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) { ++record_->alive; }
  ~FakeWindow() override {
    record_->log.push_back("destroyed");
    --record_->alive;
  }
  // The fake's own address serves as the handle, so a test can compare it with
  // FakeView::attachedParent. It is not an X11 window id, whatever handleKind() answers, and must
  // not reach a real X11 call.
  void* parentHandle() const override { return const_cast<FakeWindow*>(this); }
  void setContentSize(std::int32_t width, std::int32_t height) override {
    record_->log.push_back("setContentSize " + std::to_string(width) + "x" + std::to_string(height));
  }
  void show() override { record_->log.push_back("show"); }
  void bringToFront() override { record_->log.push_back("bringToFront"); }
  platform::WindowHandleKind handleKind() const override { return platform::WindowHandleKind::X11Window; }

 private:
  // Shared ownership lets the destructor log "destroyed" and lower alive even if the test has
  // dropped its own pointer.
  std::shared_ptr<WindowRecord> record_;
};

}  // namespace kelp::bridge::testing
