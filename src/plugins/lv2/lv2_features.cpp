/*
 * Builds the null-terminated feature lists a plug-in receives at instantiation and for state work,
 * and implements the log and path callbacks those lists point to. The callbacks get this object as
 * their handle, and the lists and options point into its members, so it must stay at one address
 * and outlive the plug-in's use of them. setBlock() fills the options that forInstantiate() passes
 * on. firstMissing() checks a plug-in's required features against a fixed table, kept apart from
 * the lists themselves.
 */
#include "plugins/lv2/lv2_features.h"

#include "plugins/lv2/lv2_world.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kelp::bridge {

namespace {

constexpr int kLogLinesPerSecond = 20;
// Leaves room in logVprintf's 1024-byte buffer: the longest prefix is 1 + 200 + 2 + 7 ("warning")
// + 2 = 212 bytes, so 812 remain for the message and its terminator.
constexpr int kLogNameBytes = 200;

// The features offered whatever the plug-in; the worker's only with a worker.
const char* const kOffered[] = {
    LV2_URID__map,
    LV2_URID__unmap,
    LV2_OPTIONS__options,
    LV2_BUF_SIZE__boundedBlockLength,
    LV2_LOG__log,
    LV2_STATE__makePath,
    LV2_STATE__mapPath,
    LV2_STATE__freePath,
    LV2_STATE__loadDefaultState,
    LV2_CORE__isLive,
    LV2_CORE__hardRTCapable,
    LV2_CORE__inPlaceBroken,
    LV2_STATE__threadSafeRestore,
};

// Allocates with malloc, through strdup, which is why freePath() can release the result with
// free().
char* copyOf(const std::string& text) { return strdup(text.c_str()); }

}  // namespace

Lv2Features::Lv2Features(Lv2UridMap& urids, std::string name) : urids_(urids), name_(std::move(name)) {
  log_.handle = this;
  log_.printf = &Lv2Features::logPrintf;
  log_.vprintf = &Lv2Features::logVprintf;
  makePath_.handle = this;
  makePath_.path = &Lv2Features::makePath;
  mapPath_.handle = this;
  mapPath_.abstract_path = &Lv2Features::mapAbstract;
  mapPath_.absolute_path = &Lv2Features::mapAbsolute;
  freePath_.handle = this;
  freePath_.free_path = &Lv2Features::freePath;
  // Mapped once here, so that a log call only compares numbers to find its level.
  logError_ = urids_.map(LV2_LOG__Error);
  logWarning_ = urids_.map(LV2_LOG__Warning);
}

// scratch_ is set only once makePath() has created a folder. Paths it handed out inside that
// folder stop existing here, and a failed removal is ignored rather than thrown from a destructor.
Lv2Features::~Lv2Features() {
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

void Lv2Features::setBlock(double sampleRate, uint32_t maxBlock, uint32_t sequenceBytes) {
  sampleRate_ = static_cast<float>(sampleRate);
  maxBlock_ = static_cast<int32_t>(maxBlock);
  nominalBlock_ = maxBlock_;
  sequenceSize_ = static_cast<int32_t>(sequenceBytes);
  const LV2_URID intType = urids_.map(LV2_ATOM__Int);
  const LV2_URID floatType = urids_.map(LV2_ATOM__Float);
  // Each option stores the address of a member, not a copy of its value. The size of 4 fits both
  // int32_t and float; a member of another width would need its own size.
  auto option = [&](const char* key, LV2_URID type, const void* value) {
    return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, urids_.map(key), 4, type, value};
  };
  options_ = {
      option(LV2_BUF_SIZE__maxBlockLength, intType, &maxBlock_),
      option(LV2_BUF_SIZE__minBlockLength, intType, &minBlock_),
      option(LV2_BUF_SIZE__nominalBlockLength, intType, &nominalBlock_),
      option(LV2_BUF_SIZE__sequenceSize, intType, &sequenceSize_),
      option(LV2_PARAMETERS__sampleRate, floatType, &sampleRate_),
      LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
  };
}

const LV2_Feature* const* Lv2Features::forInstantiate(LV2_Worker_Schedule* schedule) {
  // Without an earlier setBlock() call, the options are built from the values the members
  // currently hold.
  if (options_.empty()) setBlock(sampleRate_, static_cast<uint32_t>(maxBlock_), static_cast<uint32_t>(sequenceSize_));
  features_ = {
      {LV2_URID__map, urids_.mapFeature()},
      {LV2_URID__unmap, urids_.unmapFeature()},
      {LV2_OPTIONS__options, options_.data()},
      {LV2_BUF_SIZE__boundedBlockLength, nullptr},
      {LV2_LOG__log, &log_},
      {LV2_STATE__makePath, &makePath_},
      {LV2_STATE__mapPath, &mapPath_},
      {LV2_STATE__freePath, &freePath_},
      {LV2_STATE__loadDefaultState, nullptr},
      {LV2_CORE__isLive, nullptr},
  };
  // Must come before the loop below: growing features_ may move its elements, and list_ holds
  // their addresses. The returned array is valid until the next call, which rebuilds both.
  if (schedule) features_.push_back({LV2_WORKER__schedule, schedule});
  list_.clear();
  for (const LV2_Feature& f : features_) list_.push_back(&f);
  list_.push_back(nullptr);
  return list_.data();
}

// Uses storage of its own, so building this list leaves one returned by forInstantiate() intact.
// The options and path features are not part of it.
const LV2_Feature* const* Lv2Features::forState(LV2_Worker_Schedule* schedule) {
  stateFeatures_ = {
      {LV2_URID__map, urids_.mapFeature()},
      {LV2_URID__unmap, urids_.unmapFeature()},
      {LV2_LOG__log, &log_},
  };
  if (schedule) stateFeatures_.push_back({LV2_WORKER__schedule, schedule});
  stateList_.clear();
  for (const LV2_Feature& f : stateFeatures_) stateList_.push_back(&f);
  stateList_.push_back(nullptr);
  return stateList_.data();
}

// Gives the first required URI that is not offered, or an empty string when there is none. A
// feature newly added to forInstantiate() must also go into kOffered, or it is still reported as
// missing here.
std::string Lv2Features::firstMissing(const LilvPlugin* plugin) {
  LilvNodes* required = lilv_plugin_get_required_features(plugin);
  std::string missing;
  LILV_FOREACH(nodes, i, required) {
    const std::string uri = lv2Text(lilv_nodes_get(required, i));
    // The worker passes whether or not a schedule will exist, so a plug-in that requires it needs
    // a non-null schedule in forInstantiate().
    bool offered = uri == LV2_WORKER__schedule;
    for (const char* o : kOffered) offered = offered || uri == o;
    if (!offered) {
      missing = uri;
      break;
    }
  }
  lilv_nodes_free(required);
  return missing;
}

int Lv2Features::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = logVprintf(handle, type, format, args);
  va_end(args);
  return n;
}

int Lv2Features::logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
  auto* self = static_cast<Lv2Features*>(handle);
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The first call in a new second resets the count. fetch_add returns the value before adding, so
  // calls seeing 0 to 19 print and the 21st, seeing 20, is dropped with a result of 0.
  if (self->logSecond_.exchange(second) != second) self->logLines_.store(0);
  if (self->logLines_.fetch_add(1) >= kLogLinesPerSecond) return 0;
  const char* level = type == self->logError_ ? "error" : type == self->logWarning_ ? "warning" : "note";
  // One write per line, so lines of several instances do not interleave.
  char text[1024];
  // The name comes from the bundle's data and may be of any length: at most
  // kLogNameBytes of it, so that the message always has room in the line.
  const int written = std::snprintf(text, sizeof text, "[%.*s] %s: ", kLogNameBytes, self->name_.c_str(), level);
  // snprintf returns the length it wanted, which can exceed the buffer, or a negative number on
  // failure; the clamp keeps head within 0 to 1023.
  const size_t head = std::min(written < 0 ? size_t{0} : static_cast<size_t>(written), sizeof text - 1);
  const int body = std::vsnprintf(text + head, sizeof text - head, format, args);
  std::fputs(text, stderr);
  // Measured on the text itself because vsnprintf may have cut a long message, and its final
  // newline with it.
  const size_t used = std::strlen(text);
  if (used == 0 || text[used - 1] != '\n') std::fputc('\n', stderr);
  return body;
}

char* Lv2Features::makePath(LV2_State_Make_Path_Handle handle, const char* path) {
  auto* self = static_cast<Lv2Features*>(handle);
  std::error_code error;
  if (self->scratch_.empty()) {
    // mkdtemp replaces the X's in place, so folder holds the real name afterwards. The folder is
    // made on the first request and reused by later ones.
    std::string folder = (std::filesystem::temp_directory_path(error) / "kelp-lv2-XXXXXX").string();
    if (!mkdtemp(folder.data())) return nullptr;
    self->scratch_ = folder;
  }
  // Whatever the plug-in asks for stays inside the folder: a path that would
  // leave it (absolute, or through "..") is taken by its file name alone.
  const std::filesystem::path asked(path ? path : "");
  std::filesystem::path full = (self->scratch_ / asked.relative_path()).lexically_normal();
  const std::filesystem::path inside = full.lexically_relative(self->scratch_);
  // "a/b.wav" stays as it is below the folder. "../x" normalizes to a place beside it, relative
  // path "../x", and so becomes "x" inside; "/tmp/x" also becomes "x", and ".." alone, having no
  // usable name, becomes "file".
  if (asked.is_absolute() || inside.empty() || *inside.begin() == "..") {
    full = self->scratch_ / (asked.filename().empty() || asked.filename() == ".." ? "file" : asked.filename());
  }
  // Creates only the folders leading to the path; the file itself is left to the plug-in.
  std::filesystem::create_directories(full.parent_path(), error);
  return copyOf(full.string());
}

// Paths of the instance's own (outside any saved state) are kept absolute.
char* Lv2Features::mapAbstract(LV2_State_Map_Path_Handle, const char* absolute) {
  // Even an unchanged path is returned as a new copy, since the plug-in releases it through
  // freePath(). Null becomes an empty string.
  return copyOf(absolute ? absolute : "");
}

char* Lv2Features::mapAbsolute(LV2_State_Map_Path_Handle, const char* abstract) {
  return copyOf(abstract ? abstract : "");
}

void Lv2Features::freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }

}  // namespace kelp::bridge
