#pragma once

#include "platform/editor_window.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelp::bridge {

// What an editor needs from the instance it shows. Main thread.
struct Lv2EditorHost {
  LilvWorld* world = nullptr;
  const LilvPlugin* plugin = nullptr;
  // The running plug-in, offered to UIs that ask for instance or data access;
  // may be null (such UIs then do not open).
  LilvInstance* instance = nullptr;
  LV2_URID_Map* map = nullptr;
  LV2_URID_Unmap* unmap = nullptr;
  // Told to UIs through options; 0 when not known yet.
  double sampleRate = 0;
  // Both are called on the main thread: from inside open() and
  // controlChanged() (where the caller may hold its plug-in lock) and from the
  // editor's idle timer, which runs between requests without that lock, as
  // VST3 editors' run-loop handlers do. So neither may take the plug-in lock.
  // The UI moved an input control port to value (in the port's own range).
  std::function<void(uint32_t port, float value)> writeControl;
  // The current value of a control port, input or output.
  std::function<float(uint32_t port)> readControl;
  // The UI sent atom (header and body) to an atom input port over
  // atom:eventTransfer; the atom is the caller's only during the call. May
  // be empty: such messages are then not passed on.
  std::function<void(uint32_t port, const LV2_Atom* atom)> writeAtom;
  // Hands each message the plug-in sent from an atom output port since the
  // last call to `each`, in order, then returns. May be empty.
  std::function<void(const std::function<void(uint32_t port, const LV2_Atom* atom)>& each)> readAtoms;
};

// One plug-in's UI: an X11 one embedded through suil in an editor window, or
// else an external one (kx:Widget), which shows top-level windows of its own.
// Either the UI (and its window, for an embedded one) exists (open) or
// nothing does. Main thread.
class Lv2Editor {
 public:
  // createEditorWindow's signature; tests give windows of their own.
  using WindowFactory = std::function<std::unique_ptr<platform::EditorWindow>(
      const std::string& title, std::int32_t width, std::int32_t height, bool resizable, std::function<void()> onClose,
      std::string& error)>;

  // The platform's editor windows (none in a build without them: every open
  // then fails with a sentence saying so).
  static WindowFactory platformWindows();

  // Whether the plug-in has a UI this build can show (embedded or external).
  // Reads the plug-in's data only: no plug-in code runs. Any thread, with a
  // world of that thread.
  static bool hasEditor(LilvWorld* world, const LilvPlugin* plugin);

  Lv2Editor() : Lv2Editor(platformWindows()) {}
  explicit Lv2Editor(WindowFactory windows);
  ~Lv2Editor();
  Lv2Editor(const Lv2Editor&) = delete;
  Lv2Editor& operator=(const Lv2Editor&) = delete;

  // Opens the plug-in's UI in a new window titled `title`, or brings the open
  // window to the front. onClosed runs (main thread, from the main loop) when
  // the user closes the window or the UI asks to be closed; the editor then
  // stays open until close(). False with a sentence for the user in error; the
  // editor is then closed. host's pointers must outlive the open editor.
  bool open(const Lv2EditorHost& host, const std::string& title, std::function<void()> onClosed, std::string& error);
  // Ends the UI, then destroys its window, without calling onClosed.
  void close();
  bool isOpen() const;

  // The host changed a control port: the UI hears of it now. The idle timer
  // also sends every control port whose value (readControl) changed since
  // the UI last heard of it, so calling this is optional; and it passes the
  // plug-in's messages (readAtoms) to the UI over atom:eventTransfer.
  void controlChanged(uint32_t port, float value);

  struct Session;  // the open UI: suil host and instance, features, timer

 private:
  WindowFactory windows_;
  std::unique_ptr<Session> session_;
};

// The size of an embedded UI's widget (suil's widget handle), when the
// editor backend can tell it; one file per backend beside lv2_editor.cpp.
bool lv2WidgetSize(void* widget, int& width, int& height);

}  // namespace kelp::bridge
