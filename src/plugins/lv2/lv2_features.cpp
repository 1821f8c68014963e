/*
 * Builds the feature lists handed to an LV2 plug-in and answers the log and path calls it makes
 * back through them. The static callbacks recover the object from the handle the constructor
 * stored. Path calls meet in two places: scratchFolder, which makes the instance's temporary
 * folder on demand, and resolve, which decides whether a path may be used. Restore and save
 * brackets set flags that those callbacks read or record into, under pathsLock_. A refusal inside
 * mapAbsolute therefore only reaches the host when endRestore is called.
 */
#include "plugins/lv2/lv2_features.h"

#include "plugins/lv2/lv2_world.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <fcntl.h>
#include <unistd.h>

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
// With the longest level, "warning", the head of a line takes at most 1 + 200 + 2 + 7 + 2 = 212
// bytes of the 1024, which leaves 812 for the message and its terminator.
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

// Allocated with malloc through strdup, because the plug-in owns the result and gives it back to
// freePath, which calls free.
char* copyOf(const std::string& text) { return strdup(text.c_str()); }

// Whether canonical path `path` is `folder` or lies below it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // An empty folder admits nothing, so a scratch folder that has not been made matches no path.
  if (folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing empty part of "dir/"
    // Whole parts are compared, not characters: /a/bc is not inside /a/b, because "bc" differs
    // from "b". A path that ends before the folder does is outside as well.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Links are resolved in the part of the path that exists and the rest is only normalised, so a
// file that is yet to be created still gets an answer. An empty result means failure, and callers
// must test for it.
std::filesystem::path canonicalOf(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path made = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  return error ? std::filesystem::path() : made;
}

}  // namespace

// The structs filled here hold this object's address, so it must stay where it was built. The two
// log types are mapped once, so that logging only compares numbers.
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
  logError_ = urids_.map(LV2_LOG__Error);
  logWarning_ = urids_.map(LV2_LOG__Warning);
}

Lv2Features::~Lv2Features() {
  if (!scratch_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

// The options carry pointers to the members, not copies, so the members must be set and stay in
// place for as long as a plug-in may read them. For example, maxBlock 512 gives a maximum and
// nominal length of 512, while the minimum stays 1.
void Lv2Features::setBlock(double sampleRate, uint32_t maxBlock, uint32_t sequenceBytes) {
  sampleRate_ = static_cast<float>(sampleRate);
  maxBlock_ = static_cast<int32_t>(maxBlock);
  nominalBlock_ = maxBlock_;
  sequenceSize_ = static_cast<int32_t>(sequenceBytes);
  const LV2_URID intType = urids_.map(LV2_ATOM__Int);
  const LV2_URID floatType = urids_.map(LV2_ATOM__Float);
  auto option = [&](const char* key, LV2_URID type, const void* value) {
    // Each value is an int32_t or a float, hence the one size of 4 bytes.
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
  // Without an earlier setBlock the member defaults are used, so the options feature always has a
  // terminated array to point at.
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
  if (schedule) features_.push_back({LV2_WORKER__schedule, schedule});
  // Pointers are taken only once features_ is complete, since a push_back could move its elements.
  // The closing null is how the plug-in finds the end.
  list_.clear();
  for (const LV2_Feature& f : features_) list_.push_back(&f);
  list_.push_back(nullptr);
  return list_.data();
}

// Rebuilt on every call, so the returned pointer lasts until the next forState; the list given to
// instantiate() is left untouched.
const LV2_Feature* const* Lv2Features::forState(LV2_Worker_Schedule* schedule) {
  stateFeatures_ = {
      {LV2_STATE__mapPath, &mapPath_},      {LV2_STATE__makePath, &makePath_},        {LV2_STATE__freePath, &freePath_},
      {LV2_URID__map, urids_.mapFeature()}, {LV2_URID__unmap, urids_.unmapFeature()}, {LV2_LOG__log, &log_},
  };
  if (schedule) stateFeatures_.push_back({LV2_WORKER__schedule, schedule});
  stateList_.clear();
  for (const LV2_Feature& f : stateFeatures_) stateList_.push_back(&f);
  stateList_.push_back(nullptr);
  return stateList_.data();
}

std::string Lv2Features::firstMissing(const LilvPlugin* plugin) {
  LilvNodes* required = lilv_plugin_get_required_features(plugin);
  std::string missing;
  LILV_FOREACH(nodes, i, required) {
    const std::string uri = lv2Text(lilv_nodes_get(required, i));
    // The schedule counts as offered here although forInstantiate adds it only when it is given
    // one. Some entries of kOffered, such as hardRTCapable, are in neither list: they only let a
    // plug-in that requires them pass this check.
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
  // The first line of a new second restarts the count. fetch_add returns the count before this
  // line, so 0 to 19 are printed and the twenty-first is dropped.
  if (self->logSecond_.exchange(second) != second) self->logLines_.store(0);
  if (self->logLines_.fetch_add(1) >= kLogLinesPerSecond) return 0;
  const char* level = type == self->logError_ ? "error" : type == self->logWarning_ ? "warning" : "note";
  // One write per line, so lines of several instances do not interleave.
  char text[1024];
  // The name comes from the bundle's data and may be of any length: at most
  // kLogNameBytes of it, so that the message always has room in the line.
  const int written = std::snprintf(text, sizeof text, "[%.*s] %s: ", kLogNameBytes, self->name_.c_str(), level);
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative value on
  // failure; clamping keeps text + head within the array.
  const size_t head = std::min(written < 0 ? size_t{0} : static_cast<size_t>(written), sizeof text - 1);
  const int body = std::vsnprintf(text + head, sizeof text - head, format, args);
  std::fputs(text, stderr);
  const size_t used = std::strlen(text);
  // A message cut short by the buffer has lost its own newline, so it gets one here too.
  if (used == 0 || text[used - 1] != '\n') std::fputc('\n', stderr);
  return body;
}

void Lv2Features::allowFolders(const std::string& bundle, const std::vector<std::string>& userFolders) {
  std::lock_guard<std::mutex> lock(pathsLock_);
  // Each call replaces the whole list. A folder with no canonical form is left out, and so admits
  // nothing.
  allowed_.clear();
  for (const std::string& folder : userFolders)
    if (!folder.empty())
      if (std::filesystem::path made = canonicalOf(folder); !made.empty()) allowed_.push_back(std::move(made));
  if (!bundle.empty())
    if (std::filesystem::path made = canonicalOf(bundle); !made.empty()) allowed_.insert(allowed_.begin(), made);
}

std::filesystem::path Lv2Features::scratchFolder() {
  std::lock_guard<std::mutex> lock(pathsLock_);
  if (scratch_.empty()) {
    std::error_code error;
    // mkdtemp overwrites the X's in place, so the string must be writable and afterwards holds the
    // real name.
    std::string folder = (std::filesystem::temp_directory_path(error) / "kelp-lv2-XXXXXX").string();
    if (error || !mkdtemp(folder.data())) return {};
    // Canonical, so that the paths inside it compare with what a plug-in's
    // paths canonicalise to.
    scratch_ = canonicalOf(folder);
    // The folder just made is removed again and scratch_ stays empty, so the next call makes a
    // fresh attempt.
    if (scratch_.empty()) std::filesystem::remove(folder, error);
  }
  return scratch_;
}

bool Lv2Features::resolve(const std::string& abstract, std::string& absolute) {
  const std::filesystem::path asked(abstract);
  // scratchFolder takes pathsLock_ itself and the mutex is not recursive, so it must be called
  // before the lock below. An absolute path does not cause the folder to be made.
  const std::filesystem::path scratch = asked.is_absolute() ? std::filesystem::path() : scratchFolder();
  if (!asked.is_absolute() && scratch.empty()) return false;
  const std::filesystem::path full = asked.is_absolute() ? asked : scratch / asked;
  std::lock_guard<std::mutex> lock(pathsLock_);
  // A trusted restore gets the joined path as it stands, with no folder check.
  if (trusted_) {
    absolute = full.string();
    return true;
  }
  // Checked after joining, so a relative path cannot climb out: "a/../../x" becomes a neighbour of
  // the scratch folder and is refused unless an allowed folder holds it.
  const std::filesystem::path made = canonicalOf(full);
  if (made.empty()) return false;
  const bool admitted = inside(made, scratch_) ||
                        std::any_of(allowed_.begin(), allowed_.end(), [&](const auto& f) { return inside(made, f); });
  if (admitted) absolute = made.string();
  return admitted;
}

bool Lv2Features::admits(const std::string& abstract) {
  std::string ignored;
  return resolve(abstract, ignored);
}

void Lv2Features::beginRestore(bool trusted) {
  std::lock_guard<std::mutex> lock(pathsLock_);
  // The plug-in's worker may still map paths after its restore call returns, so endRestore should
  // follow only once that work has finished.
  trusted_ = trusted;
  refused_ = false;
}

bool Lv2Features::endRestore() {
  std::lock_guard<std::mutex> lock(pathsLock_);
  // Back to checking, so that paths mapped outside a restore are held to the allowed folders.
  trusted_ = false;
  return !refused_;
}

void Lv2Features::beginSave() {
  std::lock_guard<std::mutex> lock(pathsLock_);
  saving_ = true;
  saved_.clear();
}

std::set<std::string> Lv2Features::endSave() {
  std::lock_guard<std::mutex> lock(pathsLock_);
  saving_ = false;
  // The set is moved out; beginSave clears whatever remains before the next save.
  return std::move(saved_);
}

bool Lv2Features::writeScratchFile(const std::string& name, const std::vector<uint8_t>& data) {
  const std::filesystem::path scratch = scratchFolder();
  if (scratch.empty()) return false;
  // Written beside its place and renamed over it: whatever stood there (a
  // link the plug-in made, a file it has open) is replaced, never written
  // through.
  std::string temporary = (scratch / ".kelp-state-XXXXXX").string();
  // The temporary file is in the same folder as its target, so the rename stays within one file
  // system and replaces the entry in one step.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried. Any other failure leaves done short of the size, which is
    // detected below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that the descriptor is closed even after a short write,
  // and an error it reports counts as a failure.
  const bool written = ::close(fd) == 0 && done == data.size();
  if (!written || ::rename(temporary.c_str(), (scratch / name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

char* Lv2Features::makePath(LV2_State_Make_Path_Handle handle, const char* path) {
  auto* self = static_cast<Lv2Features*>(handle);
  std::error_code error;
  const std::filesystem::path scratch = self->scratchFolder();
  if (scratch.empty()) return nullptr;
  // Whatever the plug-in asks for stays inside the folder: a path that would
  // leave it (absolute, or through "..") is taken by its file name alone.
  const std::filesystem::path asked(path ? path : "");
  // "a/b.wav" stays a/b.wav under the scratch folder, and its folder "a" is created below.
  std::filesystem::path full = (scratch / asked.relative_path()).lexically_normal();
  const std::filesystem::path in = full.lexically_relative(scratch);
  if (asked.is_absolute() || in.empty() || *in.begin() == "..") {
    // Both "/home/x.wav" and "../x.wav" become x.wav in the scratch folder; ".." alone has no
    // usable name and becomes "file".
    full = scratch / (asked.filename().empty() || asked.filename() == ".." ? "file" : asked.filename());
  }
  std::filesystem::create_directories(full.parent_path(), error);
  return copyOf(full.string());
}

char* Lv2Features::mapAbstract(LV2_State_Map_Path_Handle handle, const char* absolute) {
  auto* self = static_cast<Lv2Features*>(handle);
  const std::string given = absolute ? absolute : "";
  if (given.empty() || given.front() != '/') return copyOf(given);
  const std::filesystem::path made = canonicalOf(given);
  std::lock_guard<std::mutex> lock(self->pathsLock_);
  // A path outside the scratch folder, or the folder itself, goes back unchanged and is not noted
  // for the save.
  if (made.empty() || !inside(made, self->scratch_) || made == self->scratch_) return copyOf(given);
  const std::string relative = made.lexically_relative(self->scratch_).string();
  if (self->saving_) self->saved_.insert(relative);
  return copyOf(relative);
}

char* Lv2Features::mapAbsolute(LV2_State_Map_Path_Handle handle, const char* abstract) {
  auto* self = static_cast<Lv2Features*>(handle);
  std::string absolute;
  if (abstract && *abstract && self->resolve(abstract, absolute)) return copyOf(absolute);
  // A null or empty path is not a refusal. resolve has released the lock by now, so it can be
  // taken here.
  if (abstract && *abstract) {
    std::lock_guard<std::mutex> lock(self->pathsLock_);
    self->refused_ = true;
  }
  // Names nothing: a plug-in that opens it finds no file.
  return copyOf("");
}

void Lv2Features::freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }

}  // namespace kelp::bridge
