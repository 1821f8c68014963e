#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace kelp::bridge {

// The bridge-wide count of plug-in editor windows, open or being opened,
// by instance. An instance holds one place from the moment its first
// "openEditor" is let through until its window is known to be closed (the
// client's "closeEditor", the user's close, its host's end, its unload);
// asking again for a window that is open or opening takes no other place.
// Any thread; every method is short and never waits on a host.
class EditorSlots {
 public:
  explicit EditorSlots(std::size_t limit) : limit_(limit) {}

  // Before an "openEditor" goes to the host: false when the instance holds
  // no place and all are taken (nothing is then recorded).
  bool beginOpen(std::uint32_t instance);
  // The host's answer to that "openEditor": shown or not. The instance keeps
  // its place while its window shows or another open is still under way.
  void endOpen(std::uint32_t instance, bool shown);
  // The window is gone. An open still under way keeps the place until it ends.
  void closed(std::uint32_t instance);

  // Places held.
  std::size_t taken() const;

 private:
  struct Entry {
    unsigned opening = 0;  // "openEditor" requests let through and not yet answered
    bool open = false;     // the last answer showed the window, and no close came after
  };
  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards entries_
  // One per instance holding a place: erased when neither opening nor open.
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace kelp::bridge
