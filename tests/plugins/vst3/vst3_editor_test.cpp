/*
 * Checks the editor that puts a plug-in's view into a window, and the plug frame between view and
 * window, with no display and no real plug-in. The fixture gives the editor a factory whose fake
 * windows write into one shared record, and a fake controller that hands out a single fake view.
 * Tests open and close the editor, then compare what window and view logged, the reference counts
 * and the error sentence. The order of the view's log counts as much as its entries. A
 * parameterized suite goes through the ways opening can fail, and the last tests call the plug
 * frame directly.
 */
#include "plugins/vst3/vst3_editor.h"

#include "plugins/editor_fakes.h"
#include "plugins/vst3/vst3_plug_frame.h"
#include "plugins/vst3/vst3_run_loop_linux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using Steinberg::kInvalidArgument;
using Steinberg::kResultOk;
using Strings = std::vector<std::string>;
using namespace kelp::bridge::testing;

// An editor over fake windows, a fake controller and a view that the test
// still holds one reference to (so it can be inspected after the editor let
// go of it; viewGone tells whether the editor's references were returned).
struct EditorFixture : ::testing::Test {
  void SetUp() override {
    // The reference the view is born with is the test's own; TearDown gives it back.
    view = new FakeView();
    // The view reports its end through this pointer, so the flag can be read once the view itself
    // is gone.
    view->destroyed = &viewGone;
    controller.view = view;
  }
  void TearDown() override {
    // The editor goes first, so that its references are back before the test drops the last one.
    // If the editor kept one, the view would outlive the release below and viewGone would stay
    // false.
    editor.reset();
    view->release();
    EXPECT_TRUE(viewGone) << "a reference to the view was kept";
  }

  bool open(std::string& error) {
    // The title holds a two-byte UTF-8 character, which shows that text outside ASCII reaches the
    // window unchanged.
    return editor->open(
        &controller, "Gain \xc3\xa9", [this] { ++userCloses; }, error);
  }

  // Shared with the fake windows, so `alive` and `log` can still be read after the editor has
  // destroyed its window.
  std::shared_ptr<WindowRecord> windows = std::make_shared<WindowRecord>();
  std::string windowError;  // when set, the factory fails with it
  Vst3RunLoop runLoop;
  // Members are destroyed in reverse order, so the run loop, the record and windowError, all
  // declared above and used by the editor or its factory, outlive it.
  std::unique_ptr<Vst3Editor> editor = std::make_unique<Vst3Editor>(
      runLoop,
      [this](const std::string& title, std::int32_t width, std::int32_t height, bool resizable,
             std::function<void()> onClose, std::string& error) -> std::unique_ptr<platform::EditorWindow> {
        // This way out comes before `made` is counted, which is why the NoWindow case expects 0
        // windows.
        if (!windowError.empty()) {
          error = windowError;
          return nullptr;
        }
        ++windows->made;
        windows->title = title;
        windows->width = width;
        windows->height = height;
        windows->resizable = resizable;
        // Kept in the record so that a test can play the user closing the window by calling it.
        windows->onClose = std::move(onClose);
        return std::make_unique<FakeWindow>(windows);
      });
  FakeController controller;
  FakeView* view = nullptr;
  bool viewGone = false;
  int userCloses = 0;
};

TEST_F(EditorFixture, OpensTheEditorViewInAWindowOfItsSizeStepByStep) {
  // The rectangle gives edges, not a size: 410 - 10 = 400 wide and 320 - 20 = 300 high. With an
  // origin other than 0, taking right and bottom for the size would fail the checks.
  view->rect = {10, 20, 410, 320};
  view->resizable = true;
  std::string error;
  ASSERT_TRUE(open(error)) << error;
  EXPECT_TRUE(editor->isOpen());
  EXPECT_EQ(controller.viewTypes, Strings{"editor"});
  // Size and resizability are asked first because the window is made from them. The frame is set
  // before attached, so a view can already reach the run loop through it while it attaches.
  EXPECT_EQ(view->log, (Strings{"getSize", "canResize", "isPlatformTypeSupported X11EmbedWindowID", "setFrame",
                                "attached X11EmbedWindowID"}));
  EXPECT_EQ(windows->title, "Gain \xc3\xa9");
  EXPECT_EQ(windows->width, 400);
  EXPECT_EQ(windows->height, 300);
  EXPECT_TRUE(windows->resizable);
  EXPECT_EQ(windows->log, Strings{"show"});
  EXPECT_EQ(view->frame, editor->frame());
  EXPECT_EQ(view->attachedParent, editor->window()->parentHandle());
}

TEST_F(EditorFixture, AViewOfNoSizeLeavesTheSizeToTheWindowAndAFixedViewGetsAFixedWindow) {
  view->rect = {0, 0, 0, 0};
  std::string error;
  ASSERT_TRUE(open(error)) << error;
  EXPECT_EQ(windows->width, 0);
  EXPECT_EQ(windows->height, 0);
  EXPECT_FALSE(windows->resizable);
}

TEST_F(EditorFixture, OpeningTwiceKeepsOneWindowAndBringsItToTheFront) {
  std::string error;
  ASSERT_TRUE(open(error));
  ASSERT_TRUE(open(error));
  EXPECT_EQ(windows->made, 1);
  EXPECT_EQ(windows->alive, 1);
  // The second open asked the controller for no further view; it only raised the window that was
  // there.
  EXPECT_EQ(controller.viewTypes.size(), 1u);
  EXPECT_EQ(windows->log, (Strings{"show", "bringToFront"}));
}

TEST_F(EditorFixture, ClosingDetachesTheViewAndDestroysTheWindowWithoutTheUsersCallback) {
  std::string error;
  ASSERT_TRUE(open(error));
  // Drops the entries from opening, so that what follows shows the closing calls alone.
  view->log.clear();
  editor->close();
  EXPECT_FALSE(editor->isOpen());
  // The frame is taken away after removed, so the view still has it while it detaches.
  EXPECT_EQ(view->log, (Strings{"removed", "setFrame null"}));
  EXPECT_EQ(windows->alive, 0);
  EXPECT_EQ(userCloses, 0);
  editor->close();  // nothing left to close
  // Still the two entries of the first close: closing a closed editor does not touch the view.
  EXPECT_EQ(view->log.size(), 2u);
}

TEST_F(EditorFixture, TheUsersCloseCallsBackOnceAndLeavesTheEditorUntilClosed) {
  std::string error;
  ASSERT_TRUE(open(error));
  // Calling an empty std::function would throw, so the test stops here if no callback was passed
  // on.
  ASSERT_TRUE(windows->onClose);
  windows->onClose();
  EXPECT_EQ(userCloses, 1);
  // The user's close is only a message to the owner. View and window stay until the owner calls
  // close, which does not send the message a second time.
  EXPECT_TRUE(editor->isOpen());
  editor->close();
  EXPECT_EQ(userCloses, 1);
  EXPECT_EQ(windows->alive, 0);
}

TEST_F(EditorFixture, WhatTheViewLeavesOnTheRunLoopIsReleasedAfterRemoved) {
  // The view registers through its frame, as Linux editors do, and forgets
  // to unregister before removed().
  auto* timer = new FakeTimerHandler();
  auto* handler = new FakeEventHandler();
  view->onAttached = [&] {
    void* obj = nullptr;
    // The frame is set by now, since setFrame comes before attached. A failed ASSERT in here
    // leaves the lambda only, not the test.
    ASSERT_EQ(view->frame->queryInterface(Steinberg::Linux::IRunLoop::iid, &obj), kResultOk);
    auto* loop = static_cast<Steinberg::Linux::IRunLoop*>(obj);
    EXPECT_EQ(loop->registerTimer(timer, 16), kResultOk);
    EXPECT_EQ(loop->registerEventHandler(handler, 0), kResultOk);
  };
  std::string error;
  ASSERT_TRUE(open(error));
  // One reference is the test's from `new`, the other the run loop's. After close the count must
  // be back at 1.
  EXPECT_EQ(timer->refs.load(), 2u);
  EXPECT_EQ(handler->refs.load(), 2u);
  editor->close();
  EXPECT_EQ(timer->refs.load(), 1u);
  EXPECT_EQ(handler->refs.load(), 1u);
  // Nothing left for the plug-in to unregister.
  EXPECT_EQ(runLoop.unregisterTimer(timer), kInvalidArgument);
  // kInvalidArgument means that the loop no longer knows the handler, so closing removed the entry
  // itself and not just its reference.
  EXPECT_EQ(runLoop.unregisterEventHandler(handler), kInvalidArgument);
  timer->release();
  handler->release();
}

// One way for open to fail, with the sentence it must give and the traces it may leave in view and
// window.
struct FailureCase {
  const char* name;
  bool noController;
  bool noView;
  // Null lets the factory succeed; otherwise the text is what the factory reports.
  const char* windowError;
  bool unsupported;
  bool attachFails;
  const char* message;
  Strings viewLog;  // what the view saw
  // 1 where the failure comes after the window was made; that window must then be destroyed again.
  int windowsMade;
};

class EditorFailures : public EditorFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EditorFailures, FailWithTheirSentenceAndLeaveNothingOpen) {
  const FailureCase& c = GetParam();
  // Only the controller's answer changes. The fixture's view still exists, and its empty log shows
  // that it was not called.
  if (c.noView) controller.view = nullptr;
  if (c.windowError) windowError = c.windowError;
  view->supported = !c.unsupported;
  if (c.attachFails) view->attachResult = Steinberg::kResultFalse;
  auto* timer = new FakeTimerHandler();
  // A view may register a timer and then still refuse to attach. The checks on the timer below
  // demand that a failed open takes it off the loop again.
  view->onAttached = [&] {
    void* obj = nullptr;
    view->frame->queryInterface(Steinberg::Linux::IRunLoop::iid, &obj);
    static_cast<Steinberg::Linux::IRunLoop*>(obj)->registerTimer(timer, 16);
  };

  std::string error;
  const bool ok = c.noController ? editor->open(nullptr, "t", {}, error) : open(error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, c.message);
  EXPECT_FALSE(editor->isOpen());
  EXPECT_EQ(editor->frame(), nullptr);
  EXPECT_EQ(view->log, c.viewLog);
  EXPECT_EQ(windows->made, c.windowsMade);
  EXPECT_EQ(windows->alive, 0);
  // There is no "show" in the log: a window whose view did not attach is destroyed without having
  // been shown.
  EXPECT_EQ(windows->log, c.windowsMade ? Strings{"destroyed"} : Strings{});
  EXPECT_EQ(timer->refs.load(), 1u);
  EXPECT_EQ(runLoop.unregisterTimer(timer), kInvalidArgument);
  timer->release();
  // A failed open leaves a working editor: the next open may succeed.
  if (!c.noController && !c.noView && !c.windowError) {
    view->supported = true;
    view->attachResult = kResultOk;
    // The timer was released above, so the next attach must not register it again.
    view->onAttached = {};
    EXPECT_TRUE(open(error)) << error;
  }
}

// Refusal of the platform type ends the opening before setFrame, so there is no frame to take back
// either.
const Strings kUpToPlatform{"getSize", "canResize", "isPlatformTypeSupported X11EmbedWindowID"};

// The flags stand in field order: noController, noView, then after the window error unsupported
// and attachFails. NoWindow expects the factory's own sentence, passed on unchanged. AttachFails
// ends with "setFrame null" but has no "removed", because the view was never attached.
INSTANTIATE_TEST_SUITE_P(
    Vst3Editor, EditorFailures,
    ::testing::Values(
        FailureCase{"NoController", true, false, nullptr, false, false, "This plugin has no window.", {}, 0},
        FailureCase{"NoView", false, true, nullptr, false, false, "This plugin has no window.", {}, 0},
        FailureCase{"NoWindow", false, false, "Could not open a window for this plugin.", false, false,
                    "Could not open a window for this plugin.", Strings{"getSize", "canResize"}, 0},
        FailureCase{"PlatformNotSupported", false, false, nullptr, true, false,
                    "This plugin's window does not support this system.", kUpToPlatform, 1},
        FailureCase{"AttachFails", false, false, nullptr, false, true, "The plugin window did not open.",
                    Strings{"getSize", "canResize", "isPlatformTypeSupported X11EmbedWindowID", "setFrame",
                            "attached X11EmbedWindowID", "setFrame null"},
                    1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// --- the plug frame ---

TEST(Vst3PlugFrame, ResizeViewSizesTheWindowThenTellsTheView) {
  auto record = std::make_shared<WindowRecord>();
  FakeWindow window(record);
  Vst3RunLoop loop;
  Vst3PlugFrame frame(&window, loop);
  auto* view = new FakeView();
  // Again edges: 505 - 5 = 500 and 305 - 5 = 300 are what window and view must both be given.
  Steinberg::ViewRect rect{5, 5, 505, 305};
  EXPECT_EQ(frame.resizeView(view, &rect), kResultOk);
  EXPECT_EQ(record->log, Strings{"setContentSize 500x300"});
  EXPECT_EQ(view->log, Strings{"onSize 500x300"});
  view->release();
}

TEST(Vst3PlugFrame, ResizeViewRefusesAMissingViewRectangleOrWindow) {
  auto record = std::make_shared<WindowRecord>();
  FakeWindow window(record);
  Vst3RunLoop loop;
  Vst3PlugFrame frame(&window, loop);
  Vst3PlugFrame windowless(nullptr, loop);
  auto* view = new FakeView();
  Steinberg::ViewRect rect{0, 0, 100, 100};
  EXPECT_EQ(frame.resizeView(nullptr, &rect), kInvalidArgument);
  EXPECT_EQ(frame.resizeView(view, nullptr), kInvalidArgument);
  EXPECT_EQ(windowless.resizeView(view, &rect), kInvalidArgument);
  // A refused request has no side effect: the window keeps its size and the view hears nothing.
  EXPECT_TRUE(record->log.empty());
  EXPECT_TRUE(view->log.empty());
  view->release();
}

TEST(Vst3PlugFrame, AnswersAsFrameAndUnknownWithItselfAndAsRunLoopWithTheLoop) {
  Vst3RunLoop loop;
  Vst3PlugFrame frame(nullptr, loop);
  void* obj = nullptr;
  EXPECT_EQ(frame.queryInterface(Steinberg::IPlugFrame::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::IPlugFrame*>(&frame));
  obj = nullptr;
  EXPECT_EQ(frame.queryInterface(Steinberg::FUnknown::iid, &obj), kResultOk);
  // FUnknown is answered with the same pointer as IPlugFrame, so both queries identify one object.
  EXPECT_EQ(obj, static_cast<Steinberg::IPlugFrame*>(&frame));
  obj = nullptr;
  EXPECT_EQ(frame.queryInterface(Steinberg::Linux::IRunLoop::iid, &obj), kResultOk);
  // The run loop is an object of its own. The frame only leads to it, so a view needs nothing but
  // its frame to find it.
  EXPECT_EQ(obj, static_cast<Steinberg::Linux::IRunLoop*>(&loop));
  // Set to something other than null, so the check below shows that a refused query clears the
  // pointer.
  obj = &frame;
  EXPECT_EQ(frame.queryInterface(Steinberg::IPlugView::iid, &obj), Steinberg::kNoInterface);
  EXPECT_EQ(obj, nullptr);
  // Both calls answer 1 because the frame does not count references; it lives as long as its owner
  // keeps it, here the test's stack.
  EXPECT_EQ(frame.addRef(), 1u);
  EXPECT_EQ(frame.release(), 1u);
}

}  // namespace
}  // namespace kelp::bridge
