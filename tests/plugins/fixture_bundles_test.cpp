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
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fixture_ids.h"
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

std::string bundleBinary(const std::string& name) {
  return std::string(KELP_TEST_VST3_DIR) + "/" + name + ".vst3/Contents/x86_64-linux/" + name + ".so";
}

std::string hexOf(const TUID cid) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // TUID holds plain char, which is signed on x86-64. Without the cast a byte such as 0x9A would
    // be negative and index outside digits; with it, the two halves 9 and 10 give "9A".
    auto byte = static_cast<unsigned char>(cid[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

bool tuidOf(const char* hex, TUID out) {
  // The length check comes first because the loop reads at offsets up to 30 and relies on two
  // characters being there.
  if (std::strlen(hex) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned byte = 0;
    // "%2x" takes at most two digits, so each pass reads one byte. On a false return, out may
    // already be partly written.
    if (std::sscanf(hex + 2 * i, "%2x", &byte) != 1) return false;
    out[i] = static_cast<char>(byte);
  }
  return true;
}

std::string narrow(const char16* text) {
  std::string out;
  // Keeps just the low byte of each unit, so it suits ASCII text only. The text must end in a zero
  // unit.
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// One loaded module: dlopen, ModuleEntry, GetPluginFactory; undone in reverse.
class Module {
 public:
  // A failing step records an error and returns, leaving the later members at their defaults; the
  // destructor then undoes only what was done. Callers find out by checking factory() for null and
  // reading error().
  explicit Module(const std::string& name) {
    handle_ = ::dlopen(bundleBinary(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = ::dlerror();
      return;
    }
    auto entry = reinterpret_cast<bool (*)(void*)>(::dlsym(handle_, "ModuleEntry"));
    auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(::dlsym(handle_, "GetPluginFactory"));
    exit_ = reinterpret_cast<bool (*)()>(::dlsym(handle_, "ModuleExit"));
    // ModuleExit is required before ModuleEntry is even called, so that the destructor can call
    // exit_ whenever entered_ is true.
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
  ~Module() {
    // The order matters: the factory's code lives in the library, so it is released before
    // ModuleExit, and the library is unloaded last. Objects made by create() must likewise be
    // released before the Module goes.
    if (factory_ != nullptr) factory_->release();
    if (entered_) exit_();
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // A copy would release the factory and close the library a second time.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  IPluginFactory* factory() const { return factory_; }
  const std::string& error() const { return error_; }

  // T must be the interface that iid names, as the cast from void* checks nothing. The caller owns
  // the returned reference; null stands for a missing factory, a malformed uid or a refused
  // creation alike.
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

struct ExpectedClass {
  // Written as 32 upper-case hex digits, since it is compared with what hexOf returns.
  const char* uid;
  const char* category;
  const char* name;
  const char* subCategories;
  const char* vendor;
  const char* version;
};

struct ExpectedModule {
  const char* bundle;
  // In the order in which the factory lists its classes, because the test pairs the two by index.
  std::vector<ExpectedClass> classes;
};

const char* kAudioCat = kAudioClassCategory;
const char* kControllerCat = kControllerClassCategory;

// The expected categories are exact strings. Two in the categories bundle differ from the SDK's
// audio category only by a trailing blank or by case, and they have to come through the factory
// unaltered.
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
  };
}

// Every class is described alike by all three factory versions and can be
// created as what its category says it is.
TEST(FixtureBundles, GoodModulesDescribeAndCreateTheirClasses) {
  for (const ExpectedModule& expected : goodModules()) {
    SCOPED_TRACE(expected.bundle);
    Module module(expected.bundle);
    ASSERT_NE(module.factory(), nullptr) << module.error();

    PFactoryInfo factoryInfo{};
    ASSERT_EQ(module.factory()->getFactoryInfo(&factoryInfo), kResultOk);
    EXPECT_STREQ(factoryInfo.vendor, kFactoryVendor);

    // queryInterface adds a reference, given back after the class loop.
    IPluginFactory3* factory3 = nullptr;
    ASSERT_EQ(module.factory()->queryInterface(IPluginFactory3_iid, reinterpret_cast<void**>(&factory3)), kResultOk);
    // Checked as an assertion before the loop, because i also indexes expected.classes.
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

      // Only the exact controller category takes this branch. The rest, including the blank and
      // lower-case variants, must be creatable as components with an audio processor.
      if (std::strcmp(want.category, kControllerCat) == 0) {
        auto* controller = module.create<IEditController>(want.uid, IEditController_iid);
        ASSERT_NE(controller, nullptr);
        // No host context is passed, so the fixtures have to initialise without one.
        EXPECT_EQ(controller->initialize(nullptr), kResultOk);
        EXPECT_EQ(controller->terminate(), kResultOk);
        controller->release();
      } else {
        auto* component = module.create<IComponent>(want.uid, IComponent_iid);
        ASSERT_NE(component, nullptr);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        EXPECT_EQ(component->getBusCount(kAudio, kOutput), 1);
        IAudioProcessor* processor = nullptr;
        EXPECT_EQ(component->queryInterface(IAudioProcessor_iid, reinterpret_cast<void**>(&processor)), kResultOk);
        if (processor != nullptr) processor->release();
        EXPECT_EQ(component->terminate(), kResultOk);
        component->release();
      }
    }
    factory3->release();
    TUID unknown = {};
    // Starts out non-null so that the last check proves createInstance cleared the pointer when it
    // refused.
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
    // The component is not initialised here, so the controller's id must be available before
    // initialize().
    auto* component = module.create<IComponent>(uid, IComponent_iid);
    ASSERT_NE(component, nullptr);
    TUID controllerId = {};
    EXPECT_EQ(component->getControllerClassId(controllerId), kResultOk);
    EXPECT_EQ(hexOf(controllerId), kMultiControllerUid);
    component->release();
  }
}

TEST(FixtureBundles, NoisyModuleWritesToStandardOutputWhileLoading) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Flushed before standard output is redirected, so that text already buffered goes to the real
  // output and not into the pipe.
  fflush(stdout);
  int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  bool loaded = false;
  {
    // The inner scope unloads the module while the redirection still holds, so output from
    // unloading goes to the pipe too. Nothing reads until then, so what the module prints has to
    // fit in the pipe's buffer.
    Module module(kNoisyBundle);
    loaded = module.factory() != nullptr;
  }
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(pipeFds[1]);
  // Both write ends are closed by now: restoring standard output dropped one and the close above
  // the other. Otherwise the read loop would never see the end of the pipe.
  std::string printed;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_TRUE(loaded);
  EXPECT_NE(printed.find(std::string(kNoisyOutput) + " (ModuleEntry)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(std::string(kNoisyOutput) + " (GetPluginFactory)\n"), std::string::npos) << printed;
}

TEST(FixtureBundles, EntryFailsModuleRefusesModuleEntry) {
  Module module(kEntryFailsBundle);
  // entered_ stays false here, so the destructor skips ModuleExit and only closes the library.
  EXPECT_EQ(module.factory(), nullptr);
  EXPECT_EQ(module.error(), "ModuleEntry failed");
}

// How a forked child that ran some plug-in code ended, seen within a deadline.
struct ChildEnd {
  // Stays false when runInChild had to kill the child.
  bool ended = false;     // exited or was killed by a signal of its own
  bool finished = false;  // reached the end of the code it ran
  // Zero unless a signal ended the child before runInChild stepped in.
  int signal = 0;
};

// Runs `work` in a forked child. The child writes one byte to a pipe when
// `work` returns; the parent waits on that pipe and the child's exit, for at
// most `deadline`, then kills whatever is left.
ChildEnd runInChild(const std::function<void()>& work, std::chrono::milliseconds deadline) {
  ChildEnd end;
  int done[2];
  if (::pipe(done) != 0) return end;
  // The child gets a copy of unwritten stdio buffers; flushing first keeps plug-in code that
  // flushes from printing them a second time.
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    work();
    // Reached only if work returns; a crash or a hang leaves the pipe empty. The _exit below skips
    // the exit handlers and static destructors that the child inherited from the test program.
    char byte = 1;
    ssize_t ignored = ::write(done[1], &byte, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(done[1]);
  // A pidfd becomes readable when the process ends, so one poll can watch both exit and pipe.
  // Should the call fail, poll ignores the -1, and a finished child is then only noticed at the
  // deadline.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{done[0], POLLIN, 0}, {pidFd, POLLIN, 0}};
  for (;;) {
    // Worked out anew each round, so a wake-up by the pipe does not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    if (fds[1].revents != 0) break;  // the child is gone
    // poll skips negative descriptors. Left in place, the readable or closed pipe would wake it at
    // once each time and the loop would spin until the child exits.
    if (fds[0].revents != 0) fds[0].fd = -1;  // finished or closed; now wait for the exit
  }
  int status = 0;
  // WNOHANG returns the pid only if the child has already ended. Otherwise the child is killed and
  // then reaped with a blocking wait, and end is left alone, so that SIGKILL is not reported as
  // the child's own signal.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    end.ended = true;
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  char byte;
  // The parent closed its write end after the fork and the child has been reaped, so this read
  // gets the byte, or 0 at the end of the pipe if work never returned.
  if (::read(done[0], &byte, 1) == 1) end.finished = true;
  ::close(done[0]);
  if (pidFd >= 0) ::close(pidFd);
  return end;
}

TEST(FixtureBundles, CrashOnLoadDiesOfSegvInGetPluginFactory) {
  // The twenty seconds are a limit, not a wait: the child's death wakes the poll.
  ChildEnd end = runInChild([] { Module module(kCrashOnLoadBundle); }, std::chrono::seconds(20));
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.finished);
  EXPECT_EQ(end.signal, SIGSEGV);
}

// The hang is shown by the module not returning within a second, while the
// same child code with a good module returns at once.
TEST(FixtureBundles, HangOnLoadNeverReturnsFromModuleEntry) {
  ChildEnd good = runInChild([] { Module module(kNoAudioBundle); }, std::chrono::seconds(20));
  EXPECT_TRUE(good.finished);
  // This one does use its whole second, after which the child is killed; hence ended is expected
  // to be false as well as finished.
  ChildEnd end = runInChild([] { Module module(kHangOnLoadBundle); }, std::chrono::seconds(1));
  EXPECT_FALSE(end.ended);
  EXPECT_FALSE(end.finished);
}

}  // namespace
}  // namespace kelp::bridge::fixtures
