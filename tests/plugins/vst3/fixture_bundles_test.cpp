// Our test plug-in bundles, driven through the raw VST3 interfaces only, so
// that a fault in a fixture shows up here rather than as a puzzling failure
// in the tests that rely on it.

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_ids.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace kelp::bridge::fixtures {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The name serves twice, as the bundle folder and as the binary inside it: "A" gives
// A.vst3/Contents/x86_64-linux/A.so below the test folder.
std::string bundleBinary(const std::string& name) {
  return std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3/Contents/x86_64-linux/" + name + ".so";
}

// Writes the bytes in stored order, high half first and in upper case. The tests compare the
// result as text with the uid constants, so the case of the digits matters.
std::string hexOf(const TUID cid) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Where char is signed, a byte such as 0xF0 would shift to a negative index into digits
    // without this cast.
    auto byte = static_cast<unsigned char>(cid[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The inverse of hexOf, except that it takes lower-case digits as well. On a bad digit it returns
// false with the bytes before it already written, so out counts only when the answer is true.
bool tuidOf(const char* hex, TUID out) {
  if (std::strlen(hex) != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned byte = 0;
    // The width of two keeps each read to its own pair: for i = 3 it takes characters 6 and 7 and
    // leaves the rest.
    if (std::sscanf(hex + 2 * i, "%2x", &byte) != 1) return false;
    out[i] = static_cast<char>(byte);
  }
  return true;
}

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names compared here. The
// text must end in a zero unit, as nothing else stops the loop.
std::string narrow(const char16* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// One loaded module: dlopen, ModuleEntry, GetPluginFactory; undone in reverse.
class Module {
 public:
  // Stops at the first step that fails and leaves its reason in error_. The members set so far
  // tell the destructor how much there is to undo, and factory() stays null after any failure.
  explicit Module(const std::string& name) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the symbols of one bundle from being used to resolve those of another.
    handle_ = ::dlopen(bundleBinary(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = ::dlerror();
      return;
    }
    auto entry = reinterpret_cast<bool (*)(void*)>(::dlsym(handle_, "ModuleEntry"));
    auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(::dlsym(handle_, "GetPluginFactory"));
    // ModuleExit is looked up before ModuleEntry is called, so a module that could not be shut
    // down is never started.
    exit_ = reinterpret_cast<bool (*)()>(::dlsym(handle_, "ModuleExit"));
    if (entry == nullptr || getFactory == nullptr || exit_ == nullptr) {
      error_ = "missing entry point";
      return;
    }
    entered_ = entry(handle_);
    if (!entered_) {
      error_ = "ModuleEntry failed";
      return;
    }
    factory_ = getFactory();
    if (factory_ == nullptr) error_ = "no factory";
  }
  // The library must stay mapped until the end, because release() and ModuleExit both run code
  // inside it. ModuleExit is called only when ModuleEntry succeeded. Objects obtained through
  // create() have to be released before this runs.
  ~Module() {
    if (factory_ != nullptr) factory_->release();
    if (entered_) exit_();
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // A copy would release the same factory and call ModuleExit a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  IPluginFactory* factory() const { return factory_; }
  const std::string& error() const { return error_; }

  // Gives the caller one reference, which the caller must release. The pointer passes through
  // void*, so iid has to be the interface id of T; the compiler cannot notice a mismatch. A
  // missing factory, a malformed uid and a refusal by the factory all yield null.
  template <typename T>
  T* create(const char* uid, const TUID iid) {
    TUID cid;
    void* object = nullptr;
    if (factory_ == nullptr || !tuidOf(uid, cid) || factory_->createInstance(cid, iid, &object) != kResultOk)
      return nullptr;
    return static_cast<T*>(object);
  }

 private:
  void* handle_ = nullptr;
  bool entered_ = false;
  bool (*exit_)() = nullptr;
  IPluginFactory* factory_ = nullptr;
  std::string error_;
};

// What the factory should say of one class. The strings are compared exactly, so an empty vendor
// or version means that the class must leave that field blank, not that the field goes unchecked.
struct ExpectedClass {
  const char* uid;
  const char* category;
  const char* name;
  const char* subCategories;
  const char* vendor;
  const char* version;
};

// The classes stand in the order of the factory's own indices, since the test pairs class i with
// entry i.
struct ExpectedModule {
  const char* bundle;
  std::vector<ExpectedClass> classes;
};

const char* kAudioCat = kAudioClassCategory;
const char* kControllerCat = kControllerClassCategory;

// The bundles must stand in the order of kQuickScanBundles, which the first test compares with
// this list. The categories bundle holds two near misses of the audio category, one with a
// trailing blank and one in lower case, and the factory must report both unaltered.
std::vector<ExpectedModule> goodModules() {
  return {
      {kMultiClassBundle,
       {{kMultiEffectUid, kAudioCat, kMultiEffectName, kMultiEffectSubCategories, "", kMultiEffectVersion},
        {kMultiSynthUid, kAudioCat, kMultiSynthName, kMultiSynthSubCategories, kMultiSynthVendor, kMultiSynthVersion},
        {kMultiControllerUid, kControllerCat, kMultiControllerName, "", "", kMultiEffectVersion}}},
      {kCategoriesBundle,
       {{kCatInstrumentUid, kAudioCat, kCatInstrumentName, "Fx|Instrument|Synth", "", kCategoriesVersion},
        {kCatAnalyzerUid, kAudioCat, kCatAnalyzerName, "Fx|Analyzer", "", kCategoriesVersion},
        {kCatEffectUid, kAudioCat, kCatEffectName, "Fx|EQ", "", kCategoriesVersion},
        {kCatSpatialUid, kAudioCat, kCatSpatialName, "Spatial", "", kCategoriesVersion},
        {kCatNoneUid, kAudioCat, kCatNoneName, "", "", ""},
        {kCatTrailingBlankUid, "Audio Module Class ", kCatTrailingBlankName, "Fx", "", kCategoriesVersion},
        {kCatLowerCaseUid, "audio module class", kCatLowerCaseName, "Fx", "", kCategoriesVersion}}},
      {kNoAudioBundle, {{kNoAudioControllerUid, kControllerCat, kNoAudioControllerName, "", "", "1.0.0"}}},
      {kNoisyBundle, {{kNoisyEffectUid, kAudioCat, kNoisyEffectName, "Fx", "", "1.0.0"}}},
      {kEffectsBundle,
       {{kGainUid, kAudioCat, kGainName, "Fx|Dynamics", "", "1.0.0"},
        {kGainControllerUid, kControllerCat, "Kelp Gain Controller", "", "", "1.0.0"},
        {kPassThroughUid, kAudioCat, kPassThroughName, "Fx|Tools", "", "1.0.0"},
        {kMonoOutUid, kAudioCat, kMonoOutName, "Fx|Tools|Mono", "", "1.0.0"},
        {kNoOutputUid, kAudioCat, kNoOutputName, "Fx|Analyzer", "", "1.0.0"},
        {kSineSynthUid, kAudioCat, kSineSynthName, "Instrument|Synth", "", "1.0.0"},
        {kLatencyUid, kAudioCat, kLatencyName, "Fx|Delay", "", "1.0.0"},
        {kLatencyControllerUid, kControllerCat, "Kelp Latency Controller", "", "", "1.0.0"},
        {kEditThreadUid, kAudioCat, kEditThreadName, "Fx|Tools", "", "1.0.0"},
        {kEditThreadControllerUid, kControllerCat, "Kelp Edit Thread Controller", "", "", "1.0.0"},
        {kOnly64Uid, kAudioCat, kOnly64Name, "Fx|Tools", "", "1.0.0"},
        {kInfiniteTailUid, kAudioCat, kInfiniteTailName, "Fx|Reverb", "", "1.0.0"},
        {kLongTailUid, kAudioCat, kLongTailName, "Fx|Delay", "", "1.0.0"},
        {kProbeUid, kAudioCat, kProbeName, "Fx|Tools", "", "1.0.0"},
        {kManyParamsUid, kAudioCat, kManyParamsName, "Fx|Tools", "", "1.0.0"},
        {kManyParamsControllerUid, kControllerCat, "Kelp Many Params Controller", "", "", "1.0.0"},
        {kNonFiniteUid, kAudioCat, kNonFiniteName, "Fx|Distortion", "", "1.0.0"}}},
      {kCrashOnProcessBundle, {{kCrashOnProcessUid, kAudioCat, kCrashOnProcessName, "Fx", "", "1.0.0"}}},
      {kHangOnRequestBundle,
       {{kHangOnRequestUid, kAudioCat, kHangOnRequestName, "Fx", "", "1.0.0"},
        {kHangOnRequestControllerUid, kControllerCat, "Kelp Hang On Request Controller", "", "", "1.0.0"}}},
      {kProgramsBundle,
       {{kProgramsUid, kAudioCat, kProgramsName, "Fx|Dynamics", "", "1.0.0"},
        {kProgramsControllerUid, kControllerCat, "Kelp Programs Controller", "", "", "1.0.0"}}},
  };
}

// Every class is described alike by all three factory versions and can be
// created as what its category says it is.
TEST(FixtureBundles, GoodModulesDescribeAndCreateTheirClasses) {
  std::vector<std::string> quick(std::begin(kQuickScanBundles), std::end(kQuickScanBundles));
  std::vector<std::string> described;
  for (const ExpectedModule& expected : goodModules()) described.push_back(expected.bundle);
  // Ties the two lists together: a bundle added to only one of them, or at another place, fails
  // here before any module is loaded.
  EXPECT_EQ(quick, described);
  for (const ExpectedModule& expected : goodModules()) {
    SCOPED_TRACE(expected.bundle);
    Module module(expected.bundle);
    ASSERT_NE(module.factory(), nullptr) << module.error();

    PFactoryInfo factoryInfo{};
    ASSERT_EQ(module.factory()->getFactoryInfo(&factoryInfo), kResultOk);
    EXPECT_STREQ(factoryInfo.vendor, kFactoryVendor);

    // The query adds a reference of its own, which is given back after the loop while the module
    // is still loaded.
    IPluginFactory3* factory3 = nullptr;
    ASSERT_EQ(module.factory()->queryInterface(IPluginFactory3_iid, reinterpret_cast<void**>(&factory3)), kResultOk);
    // This has to be an assertion that stops the test, because the loop runs to the factory's
    // count and uses it to index expected.classes.
    ASSERT_EQ(module.factory()->countClasses(), static_cast<int32>(expected.classes.size()));
    for (int32 i = 0; i < module.factory()->countClasses(); ++i) {
      const ExpectedClass& want = expected.classes[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      PClassInfo2 info{};
      ASSERT_EQ(factory3->getClassInfo2(i, &info), kResultOk);
      EXPECT_EQ(hexOf(info.cid), want.uid);
      EXPECT_STREQ(info.category, want.category);
      EXPECT_STREQ(info.name, want.name);
      EXPECT_STREQ(info.subCategories, want.subCategories);
      EXPECT_STREQ(info.vendor, want.vendor);
      EXPECT_STREQ(info.version, want.version);
      PClassInfoW wide{};
      ASSERT_EQ(factory3->getClassInfoUnicode(i, &wide), kResultOk);
      EXPECT_EQ(hexOf(wide.cid), want.uid);
      EXPECT_EQ(narrow(wide.name), want.name);
      EXPECT_EQ(narrow(wide.vendor), want.vendor);

      // The comparison is exact, so whatever is not precisely the controller category goes to the
      // other branch. The near misses with the trailing blank and the lower case must therefore
      // still create a working component with an audio processor.
      if (std::strcmp(want.category, kControllerCat) == 0) {
        auto* controller = module.create<IEditController>(want.uid, IEditController_iid);
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->initialize(nullptr), kResultOk);
        EXPECT_EQ(controller->terminate(), kResultOk);
        controller->release();
      } else {
        auto* component = module.create<IComponent>(want.uid, IComponent_iid);
        ASSERT_NE(component, nullptr);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        IAudioProcessor* processor = nullptr;
        EXPECT_EQ(component->queryInterface(IAudioProcessor_iid, reinterpret_cast<void**>(&processor)), kResultOk);
        // Drops only the reference gained by the query; the component's own one is still needed
        // for terminate() and release().
        if (processor != nullptr) processor->release();
        EXPECT_EQ(component->terminate(), kResultOk);
        component->release();
      }
    }
    factory3->release();
    TUID unknown = {};
    // Starts as a non-null address, so that the null check below proves that the factory cleared
    // it and did not just leave it alone.
    void* nothing = &unknown;
    EXPECT_NE(module.factory()->createInstance(unknown, IComponent_iid, &nothing), kResultOk);
    EXPECT_EQ(nothing, nullptr);
  }
}

// The multi-class module's audio classes name its controller class, so that a
// host finds the controller the way it would for a real plug-in.
TEST(FixtureBundles, MultiClassAudioClassesNameTheirController) {
  Module module(kMultiClassBundle);
  ASSERT_NE(module.factory(), nullptr) << module.error();
  for (const char* uid : {kMultiEffectUid, kMultiSynthUid}) {
    auto* component = module.create<IComponent>(uid, IComponent_iid);
    ASSERT_NE(component, nullptr);
    TUID controllerId = {};
    // Asked without a call to initialize() first, so the class must know its controller as soon as
    // it is created.
    EXPECT_EQ(component->getControllerClassId(controllerId), kResultOk);
    EXPECT_EQ(hexOf(controllerId), kMultiControllerUid);
    component->release();
  }
}

// Points file descriptor 1 at a pipe while the module is loaded and unloaded, then restores it and
// reads what arrived. Nobody reads in the meantime, so the module's text has to fit into the
// pipe's buffer, or its write would block for good.
TEST(FixtureBundles, NoisyModuleWritesToStandardOutputWhileLoading) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Text this process has already buffered goes out to the real output first, so that it cannot
  // end up in the pipe.
  fflush(stdout);
  int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  // The outcome is noted and checked only at the end. An assertion failing in the block below
  // would leave the test with standard output still pointing at the pipe.
  bool loaded = false;
  {
    Module module(kNoisyBundle);
    loaded = module.factory() != nullptr;
  }
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(pipeFds[1]);
  // The loop below ends when read() returns 0, which happens only once no write end is open. That
  // is why descriptor 1 was restored and pipeFds[1] closed beforehand.
  std::string printed;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_TRUE(loaded);
  // Each entry point adds its own name, so the two searches show that both of them wrote, not one
  // of them twice.
  EXPECT_NE(printed.find(std::string(kNoisyOutput) + " (ModuleEntry)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(std::string(kNoisyOutput) + " (GetPluginFactory)\n"), std::string::npos) << printed;
}

// The error text tells this refusal from a file that did not load or a missing symbol, which also
// leave the factory null. The destructor then skips ModuleExit.
TEST(FixtureBundles, EntryFailsModuleRefusesModuleEntry) {
  Module module(kEntryFailsBundle);
  EXPECT_EQ(module.factory(), nullptr);
  EXPECT_EQ(module.error(), "ModuleEntry failed");
}

// How a forked child that ran some plug-in code ended, seen within a deadline.
struct ChildEnd {
  bool ended = false;     // exited or was killed by a signal of its own
  bool finished = false;  // reached the end of the code it ran
  // Stays 0 after a normal exit, and also when the parent had to kill the child, so SIGKILL never
  // shows up here.
  int signal = 0;
};

// Runs `work` in a forked child. The child writes one byte to a pipe when
// `work` returns; the parent waits on that pipe and the child's exit, for at
// most `deadline`, then kills whatever is left.
ChildEnd runInChild(const std::function<void()>& work, std::chrono::milliseconds deadline) {
  ChildEnd end;
  int done[2];
  if (::pipe(done) != 0) return end;
  // The child inherits a copy of every stdio buffer. Flushing them first keeps pending text from
  // being printed by both processes.
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    // The child must not return into the test runner it was copied from. After the work it leaves
    // through _exit, which skips the exit handlers inherited from the parent.
    work();
    char byte = 1;
    ssize_t ignored = ::write(done[1], &byte, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(done[1]);
  // A pidfd becomes readable when its process ends, so one poll() can watch both the exit and the
  // pipe. If the call fails, pidFd is negative, poll() ignores it and the loop simply runs to the
  // deadline.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{done[0], POLLIN, 0}, {pidFd, POLLIN, 0}};
  for (;;) {
    // The time left is worked out anew in each round, so that an event on the pipe does not start
    // the deadline over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    // Looked at before the pipe, because a child that dies closes its pipe as well and both
    // entries can then be set in one round.
    if (fds[1].revents != 0) break;           // the child is gone
    // poll() skips a negative descriptor. Left in place, the closed pipe would be reported again
    // at once, and the loop would spin until the child was gone.
    if (fds[0].revents != 0) fds[0].fd = -1;  // finished or closed; now wait for the exit
  }
  int status = 0;
  // WNOHANG separates the two endings: it returns pid for a child that ended by itself and 0 for
  // one still running. The latter is killed and then waited for without WNOHANG, so that no zombie
  // remains, and the status of that kill is not stored in end.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    end.ended = true;
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The child is gone by now and the parent has closed its own write end. The read therefore
  // returns at once, with one byte if the work came to its end and with 0 if it did not.
  char byte;
  if (::read(done[0], &byte, 1) == 1) end.finished = true;
  ::close(done[0]);
  if (pidFd >= 0) ::close(pidFd);
  return end;
}

TEST(FixtureBundles, CrashOnLoadDiesOfSegvInGetPluginFactory) {
  // The twenty seconds are a limit and not a wait, since the loop in runInChild ends as soon as
  // the child does. The crash happens within the work, so the byte that marks its end is never
  // written.
  ChildEnd end = runInChild([] { Module module(kCrashOnLoadBundle); }, std::chrono::seconds(20));
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.finished);
  EXPECT_EQ(end.signal, SIGSEGV);
}

// The hang is shown by the module not returning within a second, while the
// same child code with a good module returns at once.
TEST(FixtureBundles, HangOnLoadNeverReturnsFromModuleEntry) {
  // The comparison run gets a generous limit, so that a slow machine does not make a good module
  // look hung.
  ChildEnd good = runInChild([] { Module module(kNoAudioBundle); }, std::chrono::seconds(20));
  EXPECT_TRUE(good.finished);
  // Here the full second is spent. A child that exits or crashes sets ended, so the two checks
  // below accept nothing but one that was still running.
  ChildEnd end = runInChild([] { Module module(kHangOnLoadBundle); }, std::chrono::seconds(1));
  EXPECT_FALSE(end.ended);
  EXPECT_FALSE(end.finished);
}

// ------------------------------------------------------------ processing

// The little host-side objects a block needs, neither counted nor shared.
class Queue final : public IParamValueQueue {
 public:
  Queue(ParamID id, ParamValue value) : id_(id), value_(value) {}
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  // The count is a constant, since these objects live on the test's stack. The plug-in's calls
  // neither free them nor keep them alive, so they must outlast the process() call they are passed
  // to.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  ParamID PLUGIN_API getParameterId() override { return id_; }
  int32 PLUGIN_API getPointCount() override { return 1; }
  tresult PLUGIN_API getPoint(int32 index, int32& offset, ParamValue& value) override {
    if (index != 0) return kInvalidArgument;
    offset = 0;
    value = value_;
    return kResultOk;
  }
  tresult PLUGIN_API addPoint(int32, ParamValue, int32&) override { return kNotImplemented; }

 private:
  ParamID id_;
  ParamValue value_;
};

class Changes final : public IParameterChanges {
 public:
  explicit Changes(std::vector<Queue> queues = {}) : queues_(std::move(queues)) {}
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues_.size()); }
  // Hands out a pointer into the vector, valid as long as this object is. The vector is filled by
  // the constructor and not changed afterwards, so the pointer does not move.
  IParamValueQueue* PLUGIN_API getParameterData(int32 index) override {
    return index >= 0 && index < getParameterCount() ? &queues_[static_cast<size_t>(index)] : nullptr;
  }
  // Null tells a plug-in that nothing can be added; these changes go one way, from host to
  // plug-in.
  IParamValueQueue* PLUGIN_API addParameterData(const ParamID&, int32&) override { return nullptr; }

 private:
  std::vector<Queue> queues_;
};

// Keeps events in the order they were added and does not sort them by sampleOffset. The synth test
// relies on this to present a note-off ahead of its note-on.
class Events final : public IEventList {
 public:
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  int32 PLUGIN_API getEventCount() override { return static_cast<int32>(events_.size()); }
  tresult PLUGIN_API getEvent(int32 index, Event& e) override {
    if (index < 0 || index >= getEventCount()) return kInvalidArgument;
    e = events_[static_cast<size_t>(index)];
    return kResultOk;
  }
  tresult PLUGIN_API addEvent(Event& e) override {
    events_.push_back(e);
    return kResultOk;
  }
  void note(bool on, int32 offset, int16 pitch, float velocity) {
    Event e{};
    e.sampleOffset = offset;
    if (on) {
      e.type = Event::kNoteOnEvent;
      // The fields are channel, pitch, tuning, velocity, length and note id, where -1 means that
      // no id is given.
      e.noteOn = {0, pitch, 0.0f, velocity, 0, -1};
    } else {
      e.type = Event::kNoteOffEvent;
      // The order differs from note-on: velocity comes third, then the note id, and tuning is
      // last.
      e.noteOff = {0, pitch, velocity, -1, 0.0f};
    }
    events_.push_back(e);
  }

 private:
  std::vector<Event> events_;
};

// A byte vector as IBStream: writes append, reads consume from the front.
class Bytes final : public IBStream {
 public:
  explicit Bytes(std::vector<char> data = {}) : data_(std::move(data)) {}
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  // A short read still succeeds, as on a real stream: with 15 bytes left, a request for 16
  // delivers 15 and returns kResultOk. The plug-in has to look at the count it gets back to notice
  // truncated state.
  tresult PLUGIN_API read(void* buffer, int32 count, int32* read) override {
    int32 n = std::max(0, std::min(count, static_cast<int32>(data_.size() - pos_)));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    if (read != nullptr) *read = n;
    return kResultOk;
  }
  tresult PLUGIN_API write(void* buffer, int32 count, int32* written) override {
    auto* bytes = static_cast<const char*>(buffer);
    // Appending leaves pos_ alone, so the read position stays where it was, however much is
    // written.
    data_.insert(data_.end(), bytes, bytes + count);
    if (written != nullptr) *written = count;
    return kResultOk;
  }
  // Without seeking, a plug-in has to read its state in one pass from front to back.
  tresult PLUGIN_API seek(int64, int32, int64*) override { return kNotImplemented; }
  tresult PLUGIN_API tell(int64* pos) override {
    *pos = static_cast<int64>(pos_);
    return kResultOk;
  }
  const std::vector<char>& data() const { return data_; }

 private:
  std::vector<char> data_;
  size_t pos_ = 0;
};

// The block size promised in setupProcessing. run() does not check it, so callers must keep their
// sample counts at or below it.
constexpr int32 kMaxBlock = 256;
constexpr double kRate = 48000.0;

// One audio class switched on for 32-bit processing with `channels` channels
// on every bus, the way a host prepares it; run() processes planar blocks.
class Processor {
 public:
  // Any early return leaves ready_ false but keeps the pointers gained so far, which the
  // destructor releases and a test may still question. Buses are arranged and activated before
  // setupProcessing and setActive, because VST3 expects such changes while the component is
  // inactive. The module has to outlive this object.
  Processor(Module& module, const char* uid, int32 channels = 2) {
    component_ = module.create<IComponent>(uid, IComponent_iid);
    if (component_ == nullptr || component_->initialize(nullptr) != kResultOk) return;
    if (component_->queryInterface(IAudioProcessor_iid, reinterpret_cast<void**>(&processor_)) != kResultOk) return;
    inputs_ = component_->getBusCount(kAudio, kInput);
    outputs_ = component_->getBusCount(kAudio, kOutput);
    // Any count other than 1 means stereo here.
    SpeakerArrangement arr = channels == 1 ? SpeakerArr::kMono : SpeakerArr::kStereo;
    std::vector<SpeakerArrangement> ins(static_cast<size_t>(inputs_), arr), outs(static_cast<size_t>(outputs_), arr);
    // A refusal is noted but does not stop the preparation. The plug-in then keeps its own
    // arrangement, which is how the mono-output effect can be ready although stereo was not
    // accepted.
    arrangementsAccepted_ = processor_->setBusArrangements(ins.data(), inputs_, outs.data(), outputs_) == kResultTrue;
    // Only the first bus of each kind is switched on, matching run(), which supplies buffers for
    // bus 0 alone.
    if (inputs_ > 0) component_->activateBus(kAudio, kInput, 0, true);
    if (outputs_ > 0) component_->activateBus(kAudio, kOutput, 0, true);
    if (component_->getBusCount(kEvent, kInput) > 0) component_->activateBus(kEvent, kInput, 0, true);
    ProcessSetup setup{kRealtime, kSample32, kMaxBlock, kRate};
    // This is where a plug-in that takes only 64-bit samples drops out.
    if (processor_->setupProcessing(setup) != kResultOk || component_->setActive(true) != kResultOk) return;
    processor_->setProcessing(true);
    ready_ = true;
  }
  // Undoes the constructor from the end: processing off, then inactive, then the processor's
  // reference, and terminate() just before the last release. The first two calls are made only if
  // the constructor got all the way through.
  ~Processor() {
    if (ready_) {
      processor_->setProcessing(false);
      component_->setActive(false);
    }
    if (processor_ != nullptr) processor_->release();
    if (component_ != nullptr) {
      component_->terminate();
      component_->release();
    }
  }

  bool ready() const { return ready_; }
  bool arrangementsAccepted() const { return arrangementsAccepted_; }
  IComponent* component() const { return component_; }
  IAudioProcessor* processor() const { return processor_; }

  // Channel counts of bus 0 as the plug-in reports them after preparing.
  int32 channels(BusDirection dir) {
    BusInfo info{};
    // Asks the plug-in and does not repeat what was requested: the mono-output effect is prepared
    // with 2 and answers 1. Without such a bus the answer is 0.
    return component_->getBusInfo(kAudio, dir, 0, info) == kResultOk ? info.channelCount : 0;
  }

  // Planar input of bus 0 in, planar output of bus 0 out.
  tresult run(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, int32 samples,
              IParameterChanges* changes = nullptr, IEventList* events = nullptr) {
    // The buffers go to the plug-in as writable pointers. Working on a copy keeps the caller's
    // input intact for comparison with the output.
    std::vector<std::vector<float>> inCopy = in;
    std::vector<float*> inPtrs;
    for (auto& channel : inCopy) inPtrs.push_back(channel.data());
    // Filled with a value no test expects, so a sample the plug-in fails to write shows up as -9
    // and cannot pass for silence. The number of channels is the plug-in's own, so out may come
    // back narrower than in.
    out.assign(static_cast<size_t>(channels(kOutput)), std::vector<float>(static_cast<size_t>(samples), -9.0f));
    std::vector<float*> outPtrs;
    for (auto& channel : out) outPtrs.push_back(channel.data());
    AudioBusBuffers inBus{};
    inBus.numChannels = static_cast<int32>(inPtrs.size());
    inBus.channelBuffers32 = inPtrs.data();
    AudioBusBuffers outBus{};
    outBus.numChannels = static_cast<int32>(outPtrs.size());
    outBus.channelBuffers32 = outPtrs.data();
    // The process context is left null; the probe reports that as hasContext=0.
    ProcessData data;
    data.symbolicSampleSize = kSample32;
    data.numSamples = samples;
    // Count and pointer must agree: a plug-in without inputs gets 0 and null, whatever the caller
    // passed as in. With several buses only the first is supplied.
    data.numInputs = inputs_ > 0 ? 1 : 0;
    data.numOutputs = outputs_ > 0 ? 1 : 0;
    data.inputs = inputs_ > 0 ? &inBus : nullptr;
    data.outputs = outputs_ > 0 ? &outBus : nullptr;
    data.inputParameterChanges = changes;
    data.inputEvents = events;
    return processor_->process(data);
  }

 private:
  IComponent* component_ = nullptr;
  IAudioProcessor* processor_ = nullptr;
  int32 inputs_ = 0;
  int32 outputs_ = 0;
  bool arrangementsAccepted_ = false;
  bool ready_ = false;
};

// Sample s of channel c is (c + 1) x 0.001 x (s + 1), so channel 0 starts 0.001, 0.002 and channel
// 1 starts 0.002, 0.004. No sample is zero and the channels differ, so silence, swapped channels
// and shifted samples all show.
std::vector<std::vector<float>> ramp(int32 channels, int32 samples) {
  std::vector<std::vector<float>> in(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples)));
  for (int32 c = 0; c < channels; ++c)
    for (int32 s = 0; s < samples; ++s)
      in[static_cast<size_t>(c)][static_cast<size_t>(s)] =
          static_cast<float>(c + 1) * 0.001f * static_cast<float>(s + 1);
  return in;
}

// The assertions leave only this helper when they fail; the calling test is marked as failed but
// carries on. out may not have fewer samples than in, because the loop follows the lengths of in.
void expectScaled(const std::vector<std::vector<float>>& in, const std::vector<std::vector<float>>& out,
                  double factor) {
  ASSERT_EQ(out.size(), in.size());
  for (size_t c = 0; c < in.size(); ++c)
    for (size_t s = 0; s < in[c].size(); ++s)
      ASSERT_FLOAT_EQ(out[c][s], static_cast<float>(in[c][s] * factor)) << "channel " << c << " sample " << s;
}

TEST(FixtureBundles, PassThroughCopiesStereoAndMono) {
  Module module(kEffectsBundle);
  // Both layouts are prepared from the same loaded module, each with a fresh Processor that is
  // torn down before the next one is made.
  for (int32 channels : {2, 1}) {
    SCOPED_TRACE(channels);
    Processor p(module, kPassThroughUid, channels);
    ASSERT_TRUE(p.ready());
    EXPECT_TRUE(p.arrangementsAccepted());
    EXPECT_EQ(p.channels(kOutput), channels);
    auto in = ramp(channels, 64);
    std::vector<std::vector<float>> out;
    ASSERT_EQ(p.run(in, out, 64), kResultOk);
    expectScaled(in, out, 1.0);
  }
}

TEST(FixtureBundles, GainScalesBypassesAndRoundTripsItsState) {
  Module module(kEffectsBundle);
  auto in = ramp(2, 128);
  std::vector<std::vector<float>> out;
  std::vector<char> saved;
  {
    Processor p(module, kGainUid);
    ASSERT_TRUE(p.ready());
    // The factor is twice the normalized value in both measurements: the default 0.5 gives 1.0,
    // and 0.25 gives 0.5.
    ASSERT_EQ(p.run(in, out, 128), kResultOk);
    expectScaled(in, out, 1.0);  // default gain value 0.5 is unity
    Changes quieter({Queue(kGainParamGain, 0.25)});
    ASSERT_EQ(p.run(in, out, 128, &quieter), kResultOk);
    expectScaled(in, out, 0.5);
    // Bypass brings back the full level while the gain stays at 0.25 underneath. The state is
    // saved in just this condition, so it has to carry both values.
    Changes bypass({Queue(kGainParamBypass, 1.0)});
    ASSERT_EQ(p.run(in, out, 128, &bypass), kResultOk);
    expectScaled(in, out, 1.0);

    Bytes state;
    ASSERT_EQ(p.component()->getState(&state), kResultOk);
    saved = state.data();
    ASSERT_EQ(saved.size(), 16u);
    EXPECT_EQ(std::string(saved.data(), 4), "KGN1");
  }
  {
    Processor p(module, kGainUid);
    ASSERT_TRUE(p.ready());
    Bytes restore(saved);
    // Restored into a new instance whose gain is still the default, so what getState returns next
    // can only come from the saved bytes.
    ASSERT_EQ(p.component()->setState(&restore), kResultOk);
    Bytes again;
    ASSERT_EQ(p.component()->getState(&again), kResultOk);
    EXPECT_EQ(again.data(), saved);
    // If the gain had been lost in the saving, the factor here would be the default 1.0 and not
    // 0.5.
    Changes unbypass({Queue(kGainParamBypass, 0.0)});
    ASSERT_EQ(p.run(in, out, 128, &unbypass), kResultOk);
    expectScaled(in, out, 0.5);  // the restored gain, now audible

    // Four states to be refused: one byte short, one byte too long, a wrong first letter and
    // nothing at all. The extra byte matters because a reader that stops after 16 bytes would
    // otherwise accept it.
    std::vector<char> truncated(saved.begin(), saved.end() - 1);
    std::vector<char> longer = saved;
    longer.push_back(0);
    std::vector<char> wrongMagic = saved;
    wrongMagic[0] = 'X';
    for (const auto& bad : {truncated, longer, wrongMagic, std::vector<char>{}}) {
      Bytes stream(bad);
      EXPECT_EQ(p.component()->setState(&stream), kResultFalse);
    }
  }
  {
    Processor tooFast(module, kGainUid);
    ASSERT_TRUE(tooFast.ready());
    ProcessSetup setup{kRealtime, kSample32, kMaxBlock, kGainMaxSampleRate * 2};
    // The setup may be changed only while the component is inactive. Twice the limit is refused
    // and the limit itself accepted, so the bound is inclusive. Activating again at the end
    // restores what the destructor expects of a ready Processor.
    tooFast.component()->setActive(false);
    EXPECT_EQ(tooFast.processor()->setupProcessing(setup), kResultFalse);
    setup.sampleRate = kGainMaxSampleRate;
    EXPECT_EQ(tooFast.processor()->setupProcessing(setup), kResultOk);
    tooFast.component()->setActive(true);
  }
}

TEST(FixtureBundles, GainControllerListsParametersAndFailsOnRequest) {
  Module module(kEffectsBundle);
  auto* controller = module.create<IEditController>(kGainControllerUid, IEditController_iid);
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->initialize(nullptr), kResultOk);
  struct Want {
    ParamID id;
    std::string title;
    int32 steps;
    int32 flags;
    double defaultValue;
  };
  // In the controller's own index order. The flags are compared as whole values, so an extra flag
  // fails as surely as a missing one.
  const std::vector<Want> wants = {
      {kGainParamGain, "Gain", 0, ParameterInfo::kCanAutomate, 0.5},
      {kGainParamBypass, "Bypass", 1, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass, 0.0},
      {kGainParamFailControllerState, "Fail Controller State", 1, 0, 0.0},
      {kGainParamMeter, "Output Meter", 0, ParameterInfo::kIsReadOnly, 0.0},
      {kGainParamHiddenTrim, "Hidden Trim", 0, ParameterInfo::kIsHidden, 0.5},
  };
  ASSERT_EQ(controller->getParameterCount(), static_cast<int32>(wants.size()));
  for (int32 i = 0; i < controller->getParameterCount(); ++i) {
    ParameterInfo info{};
    ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
    const Want& want = wants[static_cast<size_t>(i)];
    EXPECT_EQ(info.id, want.id);
    EXPECT_EQ(narrow(info.title), want.title);
    EXPECT_EQ(info.stepCount, want.steps);
    EXPECT_EQ(info.flags, want.flags);
    EXPECT_DOUBLE_EQ(info.defaultNormalizedValue, want.defaultValue);
    if (want.id == kGainParamGain) {
      // U+00D7 is the multiplication sign. It is compared as a UTF-16 unit, because narrow() would
      // reduce it to a lone byte that is not valid UTF-8.
      ASSERT_EQ(info.units[0], 0x00D7);
      EXPECT_EQ(info.units[1], 0);
    }
  }

  // The component state the controller is given moves its own parameters.
  Module effects(kEffectsBundle);
  std::vector<char> componentState;
  {
    Processor p(effects, kGainUid);
    ASSERT_TRUE(p.ready());
    std::vector<std::vector<float>> out;
    // 0.75 differs from the default 0.5, so finding it in the controller proves that it travelled
    // there through the component's state.
    Changes change({Queue(kGainParamGain, 0.75)});
    ASSERT_EQ(p.run(ramp(2, 8), out, 8, &change), kResultOk);
    Bytes state;
    ASSERT_EQ(p.component()->getState(&state), kResultOk);
    componentState = state.data();
  }
  Bytes forController(componentState);
  ASSERT_EQ(controller->setComponentState(&forController), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kGainParamGain), 0.75);
  Bytes controllerState;
  ASSERT_EQ(controller->getState(&controllerState), kResultOk);
  EXPECT_EQ(std::string(controllerState.data().data(), 4), "KGC1");

  // From here on the controller is to fail when asked for its state and when given a component
  // state.
  ASSERT_EQ(controller->setParamNormalized(kGainParamFailControllerState, 1.0), kResultOk);
  Bytes refused;
  EXPECT_NE(controller->getState(&refused), kResultOk);
  // A new stream with the bytes accepted above. The first stream has been read from, so a refusal
  // of that one would prove nothing about the switch.
  Bytes again(componentState);
  EXPECT_NE(controller->setComponentState(&again), kResultOk);
  controller->terminate();
  controller->release();
}

// A note sounds from the sample of its note-on (the peak of a cosine) until
// the sample of its note-off; the synth has no input to take from.
TEST(FixtureBundles, SineSynthRendersNotesAtTheirSampleOffsets) {
  Module module(kEffectsBundle);
  Processor p(module, kSineSynthUid);
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(p.component()->getBusCount(kAudio, kInput), 0);
  // The note ends inside the block, which leaves ten silent samples before it and 28 after it to
  // check.
  constexpr int32 kOn = 10, kOff = 100, kSamples = 128;
  Events events;
  events.note(false, kOff, 69, 0.0f);  // listed first, happens later
  events.note(true, kOn, 69, 1.0f);
  std::vector<std::vector<float>> out;
  ASSERT_EQ(p.run({}, out, kSamples, nullptr, &events), kResultOk);
  ASSERT_EQ(out.size(), 2u);
  // Pitch 69 is the A at 440 Hz, so the phase advances by about 0.0576 radians per sample at 48000
  // Hz.
  const double step = 2.0 * M_PI * 440.0 / kRate;
  for (int32 s = 0; s < kSamples; ++s) {
    // Sample 10 already carries the full peak, as cos(0) is 1, and sample 100 is already silent:
    // the note-on sample belongs to the note, the note-off sample does not.
    double want = s >= kOn && s < kOff ? kSynthAmplitude * std::cos(step * (s - kOn)) : 0.0;
    ASSERT_NEAR(out[0][static_cast<size_t>(s)], want, 1e-6) << "sample " << s;
    ASSERT_EQ(out[1][static_cast<size_t>(s)], out[0][static_cast<size_t>(s)]) << "sample " << s;
  }
  // Its state tells how many events the last block brought.
  Bytes state;
  ASSERT_EQ(p.component()->getState(&state), kResultOk);
  ASSERT_EQ(state.data().size(), 8u);
  EXPECT_EQ(std::string(state.data().data(), 4), "KSN1");
  // The first byte after the four-letter tag is 2, for the note-on and the note-off.
  EXPECT_EQ(state.data()[4], 2);

  // A note held across blocks continues in phase.
  Events held;
  // Pitch 81 lies an octave above 69, hence 880 Hz below, and velocity 0.5 halves the amplitude.
  // There is no note-off, so the note has to last into the next block.
  held.note(true, 0, 81, 0.5f);
  ASSERT_EQ(p.run({}, out, kSamples, nullptr, &held), kResultOk);
  Events none;
  ASSERT_EQ(p.run({}, out, kSamples, nullptr, &none), kResultOk);
  const double step81 = 2.0 * M_PI * 880.0 / kRate;
  // The first sample of the second block is number 128 of the note. A synth that restarted its
  // phase with each block would give the cosine's peak here.
  EXPECT_NEAR(out[0][0], 0.5 * kSynthAmplitude * std::cos(step81 * kSamples), 1e-5);
}

// The plug-ins whose whole point is what they report.
TEST(FixtureBundles, OddPluginsReportWhatTheirNamesSay) {
  Module module(kEffectsBundle);
  {
    Processor latency(module, kLatencyUid);
    ASSERT_TRUE(latency.ready());
    EXPECT_EQ(latency.processor()->getLatencySamples(), kLatencyDefaultSamples);
    std::vector<std::vector<float>> out;
    // The value 0.5 stands for 500 samples, as the last check of this block shows.
    Changes change({Queue(kLatencyParamLatency, 0.5)});
    ASSERT_EQ(latency.run(ramp(2, 16), out, 16, &change), kResultOk);
    // The new latency counts once the host has switched the plug-in off and on.
    EXPECT_EQ(latency.processor()->getLatencySamples(), kLatencyDefaultSamples);
    // The switching goes in the order the destructor and constructor use: processing stops before
    // deactivation and starts after activation.
    latency.processor()->setProcessing(false);
    latency.component()->setActive(false);
    latency.component()->setActive(true);
    latency.processor()->setProcessing(true);
    EXPECT_EQ(latency.processor()->getLatencySamples(), 500u);
  }
  {
    Processor tail(module, kInfiniteTailUid);
    ASSERT_TRUE(tail.ready());
    EXPECT_EQ(tail.processor()->getTailSamples(), kInfiniteTail);
    Processor longTail(module, kLongTailUid);
    ASSERT_TRUE(longTail.ready());
    EXPECT_EQ(longTail.processor()->getTailSamples(), kLongTailSamples);
  }
  {
    // The constructor gets as far as setupProcessing and returns. By then it holds the processor
    // interface, so the plug-in can still be asked which sample sizes it takes.
    Processor only64(module, kOnly64Uid);
    EXPECT_FALSE(only64.ready());  // refuses the 32-bit setup
    ASSERT_NE(only64.processor(), nullptr);
    EXPECT_EQ(only64.processor()->canProcessSampleSize(kSample32), kResultFalse);
    EXPECT_EQ(only64.processor()->canProcessSampleSize(kSample64), kResultTrue);
  }
  {
    Processor mono(module, kMonoOutUid, 2);
    ASSERT_TRUE(mono.ready());
    EXPECT_FALSE(mono.arrangementsAccepted());
    EXPECT_EQ(mono.channels(kOutput), 1);
    auto in = ramp(2, 32);
    std::vector<std::vector<float>> out;
    ASSERT_EQ(mono.run(in, out, 32), kResultOk);
    ASSERT_EQ(out.size(), 1u);
    // The output is the mean of both channels: the first samples, 0.001 and 0.002, give 0.0015.
    // Taking one channel or adding the two would fail.
    for (size_t s = 0; s < 32; ++s) ASSERT_FLOAT_EQ(out[0][s], (in[0][s] + in[1][s]) / 2);
  }
  {
    Processor none(module, kNoOutputUid);
    ASSERT_TRUE(none.ready());
    EXPECT_EQ(none.component()->getBusCount(kAudio, kOutput), 0);
    std::vector<std::vector<float>> out;
    // With no output bus, run() makes out empty and passes a null output pointer, while the input
    // still arrives. The plug-in has to process such a block without failing.
    EXPECT_EQ(none.run(ramp(2, 32), out, 32), kResultOk);
  }
}

// Reads the probe's state, a four-byte tag followed by lines of key=value. A failed call or a
// wrong tag yields an empty map, and looking up an absent key gives an empty string, so the tests
// then fail on a comparison and not on a crash.
std::map<std::string, std::string> probeRecord(IComponent* probe) {
  std::map<std::string, std::string> record;
  Bytes state;
  if (probe->getState(&state) != kResultOk || state.data().size() < 4 ||
      std::string(state.data().data(), 4) != kProbeStateMagic)
    return record;
  std::string text(state.data().begin() + 4, state.data().end());
  size_t start = 0;
  // Only lines closed by a newline are taken; text after the last one is ignored. The split is at
  // the first equals sign, so a value may contain more of them.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return record;
}

TEST(FixtureBundles, ProbeRecordsWhatTheHostDid) {
  Module module(kEffectsBundle);
  Processor p(module, kProbeUid, 1);
  ASSERT_TRUE(p.ready());
  // Taken before any block, so this shows only what the Processor constructor did: a mono request,
  // one setup and one activation.
  auto before = probeRecord(p.component());
  EXPECT_EQ(before["askedInput"], std::to_string(SpeakerArr::kMono));
  EXPECT_EQ(before["askedOutput"], std::to_string(SpeakerArr::kMono));
  EXPECT_EQ(before["setupCalls"], "1");
  EXPECT_EQ(before["setupMaxBlock"], std::to_string(kMaxBlock));
  EXPECT_EQ(before["setupSampleRate"], "48000");
  EXPECT_EQ(before["activations"], "1");
  EXPECT_EQ(before["processingOn"], "1");
  EXPECT_EQ(before["blocks"], "0");
  EXPECT_EQ(before["events"], "-1");

  Changes changes({Queue(7, 0.25), Queue(9, 1.0)});
  Events events;
  events.note(true, 3, 60, 0.5f);
  events.note(false, 40, 60, 0.0f);
  std::vector<std::vector<float>> out;
  auto in = ramp(1, 48);
  ASSERT_EQ(p.run(in, out, 48, &changes, &events), kResultOk);
  expectScaled(in, out, 1.0);
  auto after = probeRecord(p.component());
  EXPECT_EQ(after["blocks"], "1");
  EXPECT_EQ(after["samples"], "48");
  EXPECT_EQ(after["inputChannels"], "1");
  EXPECT_EQ(after["outputChannels"], "1");
  EXPECT_EQ(after["hasContext"], "0");
  EXPECT_EQ(after["events"], "2");
  // The fields are the kind, sample offset, channel, pitch, velocity and note id, as Events::note
  // filled them in.
  EXPECT_EQ(after["firstEvent"], "on:3:0:60:0.5:-1");
  EXPECT_EQ(after["lastEvent"], "off:40:0:60:0:-1");
  EXPECT_EQ(after["queues"], "2");
  // Each point reads id@offset:value. The offsets are 0 because Queue places its single point
  // there.
  EXPECT_EQ(after["points"], "7@0:0.25,9@0:1");

  // A state of the tag alone, without a line of text, is enough to be accepted and counted.
  Bytes restore(std::vector<char>(kProbeStateMagic, kProbeStateMagic + 4));
  EXPECT_EQ(p.component()->setState(&restore), kResultOk);
  EXPECT_EQ(probeRecord(p.component())["restores"], "1");
}

// Records what a plug-in's controller reports, from whichever thread.
class Handler final : public IComponentHandler {
 public:
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  tresult PLUGIN_API beginEdit(ParamID) override { return kResultOk; }
  tresult PLUGIN_API performEdit(ParamID id, ParamValue value) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Entry i of edits and entry i of threads belong to the same call, so both are added under one
    // lock.
    edits.emplace_back(id, value);
    threads.push_back(std::this_thread::get_id());
    return kResultOk;
  }
  tresult PLUGIN_API endEdit(ParamID) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the lock that the waiting test holds while it looks at the flag, so the wake-up
    // cannot slip in between its look and its wait.
    ended = true;
    changed.notify_all();
    return kResultOk;
  }
  tresult PLUGIN_API restartComponent(int32 flags) override {
    std::lock_guard<std::mutex> lock(mutex);
    restarts.emplace_back(flags, std::this_thread::get_id());
    changed.notify_all();
    return kResultOk;
  }

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<std::pair<ParamID, ParamValue>> edits;
  std::vector<std::thread::id> threads;
  std::vector<std::pair<int32, std::thread::id>> restarts;
  bool ended = false;
};

TEST(FixtureBundles, EditThreadControllerEditsFromItsOwnThread) {
  Module module(kEffectsBundle);
  auto* controller = module.create<IEditController>(kEditThreadControllerUid, IEditController_iid);
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->initialize(nullptr), kResultOk);
  Handler handler;
  ASSERT_EQ(controller->setComponentHandler(&handler), kResultOk);
  ASSERT_EQ(controller->setParamNormalized(kEditThreadParamTrigger, 1.0), kResultOk);
  {
    std::unique_lock<std::mutex> lock(handler.mutex);
    // The condition is looked at before waiting, so an edit that has already ended is not missed.
    // The ten seconds only bound a failure.
    ASSERT_TRUE(handler.changed.wait_for(lock, std::chrono::seconds(10), [&] { return handler.ended; }));
    ASSERT_EQ(handler.edits.size(), static_cast<size_t>(kEditThreadBurst));
    for (int k = 1; k <= kEditThreadBurst; ++k) {
      EXPECT_EQ(handler.edits[static_cast<size_t>(k - 1)].first, kEditThreadParamLevel);
      // The burst climbs in steps of 1/256, starting at 0.00390625. Such values are exact in
      // binary, and checking each by position proves that none was lost or reordered.
      EXPECT_DOUBLE_EQ(handler.edits[static_cast<size_t>(k - 1)].second, k / 256.0);
    }
    EXPECT_DOUBLE_EQ(handler.edits.back().second, kEditThreadFinalLevel);
    // The lock is still held here, which keeps the plug-in's thread from adding to the lists while
    // they are read.
    EXPECT_NE(handler.threads.front(), std::this_thread::get_id());
  }
  // The handler lives on this stack, so the controller is told to let go of it before it
  // disappears.
  controller->setComponentHandler(nullptr);
  controller->terminate();
  controller->release();
}

// The processor applies the level it is sent, and nothing of a program.
TEST(FixtureBundles, ProgramsScaleByTheLevelAlone) {
  Module module(kProgramsBundle);
  Processor p(module, kProgramsUid);
  ASSERT_TRUE(p.ready());
  auto in = ramp(2, 128);
  std::vector<std::vector<float>> out;
  // The highest program is chosen, yet the factor stays 1.0. A processor that applied the
  // program's level by itself would be caught wherever that level is not the default.
  Changes program({Queue(kProgramsParamProgram, 1.0)});
  ASSERT_EQ(p.run(in, out, 128, &program), kResultOk);
  expectScaled(in, out, 1.0);
  Changes quieter({Queue(kProgramsParamLevel, 0.25)});
  ASSERT_EQ(p.run(in, out, 128, &quieter), kResultOk);
  expectScaled(in, out, 0.5);
  Bytes state;
  ASSERT_EQ(p.component()->getState(&state), kResultOk);
  ASSERT_EQ(state.data().size(), 12u);
  EXPECT_EQ(std::string(state.data().data(), 4), "KPG1");
}

TEST(FixtureBundles, ProgramsControllerSetsItsOwnLevelAndAsksForARereadOnly) {
  Module module(kProgramsBundle);
  auto* controller = module.create<IEditController>(kProgramsControllerUid, IEditController_iid);
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->initialize(nullptr), kResultOk);
  ParameterInfo info{};
  ASSERT_EQ(controller->getParameterInfo(1, info), kResultOk);
  EXPECT_EQ(info.id, kProgramsParamProgram);
  EXPECT_NE(info.flags & ParameterInfo::kIsProgramChange, 0);
  // A stepped parameter with n values has n - 1 steps between them.
  EXPECT_EQ(info.stepCount, kProgramsCount - 1);
  Handler handler;
  ASSERT_EQ(controller->setComponentHandler(&handler), kResultOk);

  // The normalized 0.5 selects the program with index 1, whose level the controller must take over
  // at once, before the next line reads it.
  ASSERT_EQ(controller->setParamNormalized(kProgramsParamProgram, 0.5), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kProgramsParamLevel), kProgramsLevels[1]);
  ASSERT_EQ(controller->setParamNormalized(kProgramsParamPickLater, 1.0), kResultOk);
  {
    std::unique_lock<std::mutex> lock(handler.mutex);
    // Two requests are awaited: the first comes from the program change above, made during the
    // call and thus on this thread; the second follows the later pick, from a thread of the
    // plug-in's own.
    ASSERT_TRUE(handler.changed.wait_for(lock, std::chrono::seconds(10), [&] { return handler.restarts.size() >= 2; }));
    EXPECT_EQ(handler.restarts[0], std::make_pair(int32{kParamValuesChanged}, std::this_thread::get_id()));
    EXPECT_EQ(handler.restarts[1].first, kParamValuesChanged);
    EXPECT_NE(handler.restarts[1].second, std::this_thread::get_id());
    EXPECT_TRUE(handler.edits.empty()) << "the host is told only to reread";
  }
  // Read only after the second request has arrived, since the later pick, the last program, takes
  // effect on the other thread.
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kProgramsParamLevel), kProgramsLevels[kProgramsCount - 1]);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kProgramsParamProgram), 1.0);

  controller->setComponentHandler(nullptr);
  controller->terminate();
  controller->release();
}

TEST(FixtureBundles, CrashOnProcessDiesOfSegvWhenAsked) {
  ChildEnd end = runInChild(
      [] {
        Module module(kCrashOnProcessBundle);
        Processor p(module, kCrashOnProcessUid);
        // An exit code leaves signal at 0, so a child that fails in its preparation cannot pass
        // for the expected crash.
        if (!p.ready()) ::_exit(3);
        std::vector<std::vector<float>> out;
        if (p.run(ramp(2, 16), out, 16) != kResultOk) ::_exit(4);  // harmless without the parameter
        Changes crash({Queue(kCrashParamCrash, 1.0)});
        p.run(ramp(2, 16), out, 16, &crash);
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.finished);
  EXPECT_EQ(end.signal, SIGSEGV);
}

// Both requests are first shown to return for harmless input, in the same
// child, so that only the magic input can be what hangs.
TEST(FixtureBundles, HangOnRequestNeverReturnsFromSetStateWhenAsked) {
  ChildEnd end = runInChild(
      [] {
        Module module(kHangOnRequestBundle);
        Processor p(module, kHangOnRequestUid);
        Bytes harmless(std::vector<char>{'K', 'H', 'R', '1'});
        // Leaving through _exit sets ended, which the test forbids, so a failed preparation is not
        // mistaken for a hang.
        if (!p.ready() || p.component()->setState(&harmless) != kResultOk) ::_exit(3);
        // As long as the harmless state, four bytes, so the length cannot be what makes the
        // difference.
        Bytes hang(std::vector<char>{kHangStateMagic[0], kHangStateMagic[1], kHangStateMagic[2], kHangStateMagic[3]});
        p.component()->setState(&hang);
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(end.ended);
  EXPECT_FALSE(end.finished);
}

TEST(FixtureBundles, HangOnRequestNeverReturnsFromSetParamNormalizedWhenAsked) {
  ChildEnd end = runInChild(
      [] {
        Module module(kHangOnRequestBundle);
        auto* controller = module.create<IEditController>(kHangOnRequestControllerUid, IEditController_iid);
        // The same parameter set to 0.0 has to return first, which leaves the value 1.0 as the
        // only thing new in the call that hangs.
        if (controller == nullptr || controller->initialize(nullptr) != kResultOk ||
            controller->setParamNormalized(kHangParamHang, 0.0) != kResultOk)
          ::_exit(3);
        controller->setParamNormalized(kHangParamHang, 1.0);
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(end.ended);
  EXPECT_FALSE(end.finished);
}

}  // namespace
}  // namespace kelp::bridge::fixtures
