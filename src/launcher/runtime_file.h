#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// What a running launcher tells later launches about its bridge.
struct RuntimeRecord {
  int port = 0;
  std::string token;
  int pid = 0;  // the bridge's process
  std::vector<std::string> origins;
};

// The folder of the runtime file, opened: $XDG_RUNTIME_DIR/kelp-plugin-bridge,
// created with mode 0700 when missing and set to 0700 when it is ours but
// wider. Empty, with why set, when XDG_RUNTIME_DIR is unset or not absolute,
// or the folder is not one only we can write (another user's, writable by
// group or others, a link): a token must never lie where someone else could
// plant or swap the file.
std::string openRuntimeDirectory(const char* xdgRuntimeDir, std::string& why);

// An exclusive lock on the folder's "launch.lock", held from construction
// to destruction (or release()). Its duty: one launch at a time decides
// whether a bridge runs and, if not, starts one and writes its record, so
// two launches at once never start two bridges or lose a record.
// A launch holds it for a bridge's start at most, so a lock still held
// after wait is one a stuck or foreign process keeps: the lock is then not
// taken (held() false, timedOut() true), and the caller goes on without it.
// onBusy, when given, runs once when the lock is found taken, before the wait.
class RuntimeLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};
  explicit RuntimeLock(const std::string& dir, std::chrono::milliseconds wait = kDefaultWait,
                       const std::function<void()>& onBusy = {});
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  bool held() const { return fd_ >= 0; }
  bool timedOut() const { return timedOut_; }
  void release();

 private:
  int fd_ = -1;
  bool timedOut_ = false;
};

// The record in dir, if there is one we can trust: a regular file of ours
// (not a link), readable by us alone, holding every member. Else nothing.
std::optional<RuntimeRecord> readRuntimeRecord(const std::string& dir);

// Writes the record atomically (a 0600 temporary file renamed over the old);
// false when that failed.
bool writeRuntimeRecord(const std::string& dir, const RuntimeRecord& record);

// Removes the record when it still names the bridge with this pid (a later
// launcher's record is left alone). Call with the lock held.
void removeRuntimeRecord(const std::string& dir, int pid);

// Whether the process still runs (and is ours to signal).
bool processAlive(int pid);

inline constexpr const char* kRuntimeFileName = "bridge.json";

}  // namespace kelp::bridge
