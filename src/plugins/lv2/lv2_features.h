#pragma once

#include "plugins/lv2/lv2_urid_map.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelp::bridge {

// The host features an LV2 instance offers its plug-in: URID map and unmap,
// options (block lengths, sample rate, sequence size), bounded block lengths,
// log, state paths in a scratch folder of the instance's own, default state
// loading, live processing, and the worker's schedule when the plug-in has a
// worker. Lives as long as its instance; the scratch folder goes with it.
//
// The state paths keep a restored state from naming the user's files: an
// abstract path the plug-in asks to have made absolute is either relative to
// the scratch folder or absolute, and is handed back (canonical, without ".."
// or symbolic links) only when it lies inside an allowed folder: the plug-in's
// bundle, the scratch folder, or a folder the user named. A path outside them
// becomes the empty path, and the refusal is kept for the end of the restore.
// Saving, a path inside the scratch folder becomes relative to it, so that a
// state names no folder of this computer, and its file is noted for the
// state to carry.
class Lv2Features {
 public:
  // name is how log lines name the plug-in.
  Lv2Features(Lv2UridMap& urids, std::string name);
  ~Lv2Features();
  Lv2Features(const Lv2Features&) = delete;
  Lv2Features& operator=(const Lv2Features&) = delete;

  // Options for the next instantiation: blocks of 1..maxBlock frames at
  // sampleRate, atom ports of sequenceBytes.
  void setBlock(double sampleRate, uint32_t maxBlock, uint32_t sequenceBytes);

  // The feature list for instantiate(), with the worker's schedule when one
  // is given. Valid until the next call or setBlock.
  const LV2_Feature* const* forInstantiate(LV2_Worker_Schedule* schedule);
  // The list for a state save or restore: the path features, the map, the
  // log and the schedule. lilv adds path features of its own after these,
  // and a plug-in takes the first of a kind, so the paths stay the bridge's.
  const LV2_Feature* const* forState(LV2_Worker_Schedule* schedule);

  // The first feature the plug-in requires that the bridge does not offer, or
  // empty when it needs none other. A plug-in that requires fixed or
  // power-of-two block lengths is refused by the same rule: the bridge's
  // blocks are whatever the client sends.
  static std::string firstMissing(const LilvPlugin* plugin);

  // bundle is the plug-in's bundle folder, userFolders the folders the user
  // allowed states to name; both taken as canonical paths. Main thread,
  // before the plug-in is instantiated.
  void allowFolders(const std::string& bundle, const std::vector<std::string>& userFolders);
  // Whether the abstract path may be restored: absolute or relative to the
  // scratch folder, it lies inside an allowed folder. Any thread.
  bool admits(const std::string& abstract);

  // Brackets one restore. A trusted one (the plug-in's default state, its own
  // settings carried to a new instantiation) admits every path; after an
  // untrusted one, endRestore tells whether a path was refused. Main thread.
  void beginRestore(bool trusted);
  bool endRestore();
  // Brackets one save: the names, relative to the scratch folder, of the
  // files its state named there. Main thread.
  void beginSave();
  std::set<std::string> endSave();

  // The folder, made on first use; empty when it cannot be made. Any thread.
  std::filesystem::path scratchFolder();
  // Writes a file of a state into the scratch folder by a plain name (see
  // validStateFileName), in place of any entry of that name. Main thread.
  bool writeScratchFile(const std::string& name, const std::vector<uint8_t>& data);

 private:
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
  static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);
  static char* makePath(LV2_State_Make_Path_Handle handle, const char* path);
  static char* mapAbstract(LV2_State_Map_Path_Handle handle, const char* absolute);
  static char* mapAbsolute(LV2_State_Map_Path_Handle handle, const char* abstract);
  static void freePath(LV2_State_Free_Path_Handle handle, char* path);

  // The path made absolute, or nothing when it may not be restored.
  bool resolve(const std::string& abstract, std::string& absolute);

  Lv2UridMap& urids_;
  std::string name_;

  // Held for every read and write of the members below it, which the plug-in
  // may reach from its worker thread as well as the main thread; never held
  // while the plug-in runs.
  std::mutex pathsLock_;
  std::filesystem::path scratch_;               // made on first use, canonical
  std::vector<std::filesystem::path> allowed_;  // canonical: the bundle, then the user's folders
  bool trusted_ = false;                        // a trusted restore runs
  bool refused_ = false;                        // a path was refused since beginRestore
  bool saving_ = false;
  std::set<std::string> saved_;  // scratch-relative names mapped since beginSave

  int32_t maxBlock_ = 4096, minBlock_ = 1, nominalBlock_ = 4096, sequenceSize_ = 8192;
  float sampleRate_ = 48000.0f;
  std::vector<LV2_Options_Option> options_;

  LV2_Log_Log log_{};
  LV2_State_Make_Path makePath_{};
  LV2_State_Map_Path mapPath_{};
  LV2_State_Free_Path freePath_{};
  LV2_URID logError_ = 0, logWarning_ = 0;

  // Log lines allowed in the current second, so a plug-in that logs in every
  // run() cannot flood the standard error. Any thread.
  std::atomic<int64_t> logSecond_{0};
  std::atomic<int> logLines_{0};

  // Each list apart: a plug-in may keep what instantiate() handed it.
  std::vector<LV2_Feature> features_, stateFeatures_;
  std::vector<const LV2_Feature*> list_, stateList_;
};

}  // namespace kelp::bridge
