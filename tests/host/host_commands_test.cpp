#include "host/host_commands.h"

#include "fixtures/fixture_ids.h"
#include "formats/json_read.h"
#include "kelp_build_config.h"
#include "net/base64.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_format.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelp::bridge {
namespace {

// What a fake instance saw, kept outside it so tests can read it after the
// host has taken (or destroyed) the instance.
struct FakeLog {
  std::vector<std::string> calls;
  int destroyed = 0;
  Callbacks callbacks;
  std::string prepareError;          // non-empty: prepare fails with it
  bool refuseStateSilently = false;  // setState fails without a text
  bool takeStateThenRefuse = false;  // setState keeps what it is given, then fails
  std::vector<uint8_t> state{1, 2, 3, 250};
  uint32_t latency = 64;
  uint32_t latencyAfterRestart = 64;                 // what applyRestart makes the latency
  bool latencyFromPrepare = false;                   // report a latency change inside prepare
  bool reportFromSetState = false;                   // setState asks for a restart, reports a latency and an edit
  std::vector<std::pair<uint32_t, double>> changed;  // handed out once by changedParameters
  std::vector<std::string> editorTitles;             // every openEditor's window title
  std::vector<float> output;                         // non-empty: what process writes into the block
};

class FakeInstance : public PluginInstance {
 public:
  FakeInstance(PluginDescriptor d, std::shared_ptr<FakeLog> log) : d_(std::move(d)), log_(std::move(log)) {}
  ~FakeInstance() override { ++log_->destroyed; }
  const PluginDescriptor& descriptor() const override { return d_; }
  bool prepare(const ProcessSetup& setup, std::string& error) override {
    log_->calls.push_back("prepare " + std::to_string(static_cast<int>(setup.sampleRate)) + " " +
                          std::to_string(setup.maxBlock) + " " + std::to_string(setup.channels) + " at " +
                          std::to_string(static_cast<int>(setup.tempo)));
    if (log_->latencyFromPrepare && log_->callbacks.latencyChanged) log_->callbacks.latencyChanged();
    if (!log_->prepareError.empty()) {
      error = log_->prepareError;
      return false;
    }
    prepared_ = true;
    return true;
  }
  bool process(ProcessBlock& b, std::string& error) override {
    if (!prepared_) {
      error = "The plugin is not prepared.";
      return false;
    }
    for (float& s : b.samples) s *= 2.0f;
    if (!log_->output.empty())
      std::copy_n(log_->output.begin(), std::min(log_->output.size(), b.samples.size()), b.samples.begin());
    return true;
  }
  void reset() override { log_->calls.push_back("reset"); }
  void setTempo(double bpm) override { log_->calls.push_back("tempo " + std::to_string(static_cast<int>(bpm))); }
  uint32_t latencySamples() override { return log_->latency; }
  uint32_t tailSamples() override { return 480; }
  std::vector<ParamInfo> parameters() override {
    ParamInfo gain;
    gain.id = 7;
    gain.name = "Gain";
    gain.units = "dB";
    gain.defaultValue = 1.0;
    gain.automatable = true;
    gain.steps = 0;
    gain.value = 0.5;
    gain.text = "-6.0";
    return {gain};
  }
  bool setParameter(uint32_t id, double) override { return id == 7; }
  void applyRestart() override {
    log_->calls.push_back("applyRestart");
    log_->latency = log_->latencyAfterRestart;
  }
  std::vector<std::pair<uint32_t, double>> changedParameters() override {
    log_->calls.push_back("changedParameters");
    return std::exchange(log_->changed, {});
  }
  bool getState(std::vector<uint8_t>& out, std::string&) override {
    out = log_->state;
    return true;
  }
  bool setState(const std::vector<uint8_t>& s, std::string& error) override {
    log_->calls.push_back("setState " + std::to_string(s.size()));
    if (log_->refuseStateSilently) return false;
    if (log_->takeStateThenRefuse) {
      log_->state = s;
      error = "The plugin rejected the saved settings.";
      return false;
    }
    if (s.size() < 2) {
      error = "plugin state is not a KELP Plugin Bridge state";
      return false;
    }
    log_->state = s;
    if (log_->reportFromSetState) {
      log_->callbacks.restartRequested();
      log_->callbacks.latencyChanged();
      log_->callbacks.paramChanged(7, 0.25);
    }
    return true;
  }
  bool openEditor(const std::string& title, std::string&) override {
    log_->editorTitles.push_back(title);
    return true;
  }
  void closeEditor() override { log_->calls.push_back("closeEditor"); }
  bool editorOpen() const override { return false; }

 private:
  PluginDescriptor d_;
  std::shared_ptr<FakeLog> log_;
  bool prepared_ = false;
};

class HostCommandsTest : public ::testing::Test {
 protected:
  HostCommandsTest()
      : commands([this](const Json& j) { sent.push_back(j); },
                 [this](std::function<void()> task) { posted.push_back(std::move(task)); },
                 [this](const PluginDescriptor& d, Callbacks cb, std::string& error,
                        const ProcessSetup& setup) -> PluginInstancePtr {
                   ++factoryCalls;
                   factorySetup = setup;
                   if (!factoryError.empty()) {
                     error = factoryError;
                     return nullptr;
                   }
                   log->callbacks = cb;
                   return std::make_unique<FakeInstance>(d, log);
                 }) {}

  static Json plugin(const std::string& format = "vst3") {
    return Json{{"format", format},
                {"uid", "00112233445566778899AABBCCDDEEFF"},
                {"name", "Fake Gain"},
                {"vendor", "Us"},
                {"category", "effect"}};
  }
  // Keys in `extra` are added to the request or replace those already there, so a test names only
  // what it varies.
  static Json loadRequest(Json extra = Json::object()) {
    Json r{{"cmd", "load"}, {"plugin", plugin()}};
    r.update(extra);
    return r;
  }
  void runPosted() {
    while (!posted.empty()) {
      // The task leaves the queue before it runs. Tasks that it posts itself join the end and are
      // run in this same call.
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::vector<Json> sent;
  std::deque<std::function<void()>> posted;
  int factoryCalls = 0;
  ProcessSetup factorySetup = liveSetup(0, 0, 0);  // what the last factory call was asked for
  std::string factoryError;
  HostCommands commands;
};

// The load's tempo is prepared with; one setTempo would ignore is not.
TEST_F(HostCommandsTest, ALoadsTempoIsPartOfItsSetupWhenSetTempoWouldTakeIt) {
  const std::pair<double, const char*> cases[] = {{140.5, "at 140"}, {0, "at 120"}, {-5, "at 120"}};
  for (const auto& [tempo, prepared] : cases) {
    log->calls.clear();
    ASSERT_TRUE(commands.handle(loadRequest({{"tempo", tempo}}))["ok"].get<bool>()) << tempo;
    EXPECT_EQ(log->calls, (std::vector<std::string>{std::string("prepare 48000 4096 2 ") + prepared})) << tempo;
    EXPECT_EQ(factorySetup.tempo, tempo > 0 ? tempo : 120.0) << "made for another tempo than prepared with";
    commands.unload();
  }
}

TEST_F(HostCommandsTest, LoadPreparesSetsTempoAndStateBeforeAudioSeesIt) {
  AudioFrame frame;
  frame.channels = 1;
  frame.frames = 2;
  frame.samples = {0.25f, -0.5f};
  std::string error;
  bool report = true;
  EXPECT_FALSE(commands.process(frame, error, report));
  EXPECT_EQ(error, "No plugin is loaded.");
  EXPECT_FALSE(report);

  const std::vector<uint8_t> saved{9, 8, 7};
  const Json reply = commands.handle(loadRequest({{"sampleRate", 44100},
                                                  {"maxBlock", 512},
                                                  {"channels", 1},
                                                  {"tempo", 140},
                                                  {"state", base64Encode(saved.data(), saved.size())}}));
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
  EXPECT_EQ(log->calls, (std::vector<std::string>{"prepare 44100 512 1 at 140", "setState 3"}));
  EXPECT_EQ(reply["name"], "Fake Gain");
  EXPECT_EQ(reply["vendor"], "Us");
  EXPECT_EQ(reply["category"], "effect");
  EXPECT_EQ(reply["latency"], 64);
  EXPECT_EQ(reply["tail"], 480);
  EXPECT_EQ(
      toJsonText(reply["params"]),
      R"([{"automatable":true,"default":1.0,"id":7,"name":"Gain","steps":0,"text":"-6.0","units":"dB","value":0.5}])");

  ASSERT_TRUE(commands.process(frame, error, report)) << error;
  EXPECT_EQ(frame.samples, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_FALSE(report);
}

// Whatever the instance leaves in the block, the block carries finite
// samples; the first fault is reported, the next ones within the interval
// are not, and a new instance is reported on its own.
TEST_F(HostCommandsTest, NonFiniteOutputIsSilencedAndReportedOncePerInterval) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  log->output = {0.5f, nan, -inf, inf, -0.25f, nan};
  std::string error;
  bool report = false;
  const auto processOne = [&] {
    AudioFrame frame;
    frame.channels = 2;
    frame.frames = 3;
    frame.samples.assign(6, 0.125f);
    EXPECT_TRUE(commands.process(frame, error, report)) << error;
    EXPECT_EQ(frame.samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.25f, 0.0f}));
  };
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  const auto start = std::chrono::steady_clock::now();
  processOne();
  EXPECT_TRUE(report);
  int reports = 0;
  for (int i = 0; i < 20; ++i) {
    processOne();
    reports += report ? 1 : 0;
  }
  // Within a second none more; a machine stalled past it may add one per second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(reports, seconds.count());
  // The interval is the instance's: the next one starts afresh.
  commands.unload();
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  processOne();
  EXPECT_TRUE(report);
  EXPECT_TRUE(sent.empty()) << "the caller sends the report, after the block";
}

TEST_F(HostCommandsTest, LoadDefaultsAndBounds) {
  struct Case {
    Json extra;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{{"sampleRate", 7999}}, false},
      {{{"sampleRate", 384001}}, false},
      {{{"maxBlock", 15}}, false},
      {{{"maxBlock", 65537}}, false},
      {{{"channels", 0}}, false},
      {{{"channels", 3}}, false},
      {{{"channels", -1}}, false},
      // Would wrap to an accepted value if narrowed before the check.
      {{{"channels", 65538}}, false},
      {{{"maxBlock", 4294967312LL}}, false},
      {{{"maxBlock", -1}}, false},
      {{{"sampleRate", 8000}, {"maxBlock", 65536}, {"channels", 1}}, true},
      {{{"sampleRate", 44100}, {"maxBlock", 128}}, true},
      {Json::object(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    log->calls.clear();
    const int destroyedBefore = log->destroyed;
    const int madeBefore = factoryCalls;
    const Json reply = commands.handle(loadRequest(c.extra));
    if (c.accepted) {
      ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
      if (c.extra.empty()) {
        EXPECT_EQ(log->calls.front(), "prepare 48000 4096 2 at 120");
      }
      // Made for the rate and block it is then prepared with.
      EXPECT_EQ(factorySetup.sampleRate, c.extra.value("sampleRate", 48000.0));
      EXPECT_EQ(factorySetup.maxBlock, c.extra.value("maxBlock", 4096u));
      commands.unload();
    } else {
      EXPECT_EQ(reply, (Json{{"ok", false},
                             {"error", "Unsupported sample rate, block size or channel count."},
                             {"code", kCodeBadRequest}}));
      EXPECT_TRUE(log->calls.empty()) << "prepared although out of bounds";
      // Refused before the plug-in is made: none is made for bounds it never gets.
      EXPECT_EQ(factoryCalls, madeBefore);
      EXPECT_EQ(log->destroyed, destroyedBefore);
      EXPECT_FALSE(commands.loaded());
    }
  }
}

TEST_F(HostCommandsTest, LoadRefusals) {
  // Format names are matched exactly, so "VST3" is as unknown as "au".
  std::vector<std::string> unsupported{"", "au", "VST3"};
  if (!build::kLv2) unsupported.push_back("lv2");  // left out of this build
  for (const std::string& format : unsupported) {
    Json r{{"cmd", "load"}, {"plugin", plugin(format)}};
    EXPECT_EQ(commands.handle(r)["error"], "This plugin format is not supported on this system.") << format;
  }
  // The format is checked before the factory is called, so an unsupported one never creates an
  // instance.
  EXPECT_EQ(factoryCalls, 0);

  // The factory's text must reach the client unchanged, under the plug-in error code and not the
  // bad request one.
  factoryError = "This plugin did not start. It may need its own installer or an authorization step.";
  EXPECT_EQ(commands.handle(loadRequest()), (Json{{"ok", false}, {"error", factoryError}, {"code", kCodePluginError}}));
  factoryError.clear();

  log->prepareError = "The plugin refused the sample rate or block size.";
  EXPECT_EQ(commands.handle(loadRequest())["error"], log->prepareError);
  // Only the load that failed in prepare had an instance: the format refusals stopped before the
  // factory and the failing factory returned null.
  EXPECT_EQ(log->destroyed, 1);
  log->prepareError.clear();

  // Commands after failed loads still find no plug-in.
  EXPECT_EQ(commands.handle(Json{{"cmd", "params"}}),
            (Json{{"ok", false}, {"error", "No plugin is loaded."}, {"code", kCodeBadRequest}}));

  // A missing descriptor is a bad request, reported through the exception path.
  EXPECT_THROW(commands.handle(Json{{"cmd", "load"}}), nlohmann::json::exception);
}

// A saved project must open even when one plug-in's settings are damaged or
// refused: the plug-in loads with its defaults and the reply says why.
TEST(HostCommandsLoad, DamagedOrRefusedStateLoadsWithDefaultsAndSaysSo) {
  const std::vector<uint8_t> defaults{1, 2, 3, 250};
  struct Case {
    const char* state;
    bool silently;     // the instance refuses without a text
    bool takesPart;    // the instance takes the settings, then refuses them
    const char* said;  // stateError
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"not base64!", false, false, "The saved plugin settings are damaged.", {"prepare 48000 4096 2 at 120"}},
      {"AA==",
       false,
       false,
       "plugin state is not a KELP Plugin Bridge state",
       {"prepare 48000 4096 2 at 120", "setState 1", "setState 4"}},
      {"AAAA",
       true,
       false,
       "The saved plugin settings are damaged.",
       {"prepare 48000 4096 2 at 120", "setState 3", "setState 4"}},
      {"AAAA",
       false,
       true,
       "The plugin rejected the saved settings.",
       {"prepare 48000 4096 2 at 120", "setState 3", "setState 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.takesPart ? " taken in part" : ""));
    auto log = std::make_shared<FakeLog>();
    log->refuseStateSilently = c.silently;
    HostCommands commands(
        [](const Json&) {}, [](std::function<void()>) {},
        [&](const PluginDescriptor& d, Callbacks, std::string&, const ProcessSetup&) -> PluginInstancePtr {
          return std::make_unique<FakeInstance>(d, log);
        });
    log->takeStateThenRefuse = c.takesPart;
    const Json reply =
        commands.handle(Json{{"cmd", "load"},
                             {"plugin", {{"format", "vst3"}, {"uid", "00112233445566778899AABBCCDDEEFF"}}},
                             {"state", c.state}});
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply.value("stateRefused", false), true) << reply;
    EXPECT_EQ(reply.value("stateError", ""), c.said) << reply;
    EXPECT_EQ(reply["params"].size(), 1u) << reply;
    EXPECT_TRUE(commands.loaded());
    EXPECT_EQ(log->calls, c.calls);
    // What it took of the refused settings is gone again.
    EXPECT_EQ(log->state, defaults);
  }
}

TEST_F(HostCommandsTest, StateThatRestoresOrIsAbsentSaysNothingOfRefusal) {
  const std::vector<uint8_t> saved{9, 8, 7};
  const Json restored = commands.handle(loadRequest({{"state", base64Encode(saved.data(), saved.size())}}));
  EXPECT_EQ(restored.value("ok", false), true) << restored;
  EXPECT_FALSE(restored.contains("stateRefused")) << restored;
  EXPECT_FALSE(restored.contains("stateError")) << restored;
  EXPECT_EQ(log->state, saved);
  commands.unload();
  // A state that is empty or not a string is ignored.
  for (const Json& ignored : {Json(""), Json(5)}) {
    log->calls.clear();
    const Json reply = commands.handle(loadRequest({{"state", ignored}}));
    EXPECT_TRUE(reply["ok"].get<bool>());
    EXPECT_FALSE(reply.contains("stateRefused")) << reply;
    EXPECT_EQ(log->calls, (std::vector<std::string>{"prepare 48000 4096 2 at 120"}));
    commands.unload();
  }
}

TEST_F(HostCommandsTest, SecondLoadKeepsTheFirstInstance) {
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  EXPECT_EQ(commands.handle(loadRequest()),
            (Json{{"ok", false}, {"error", "This host already holds a plugin."}, {"code", kCodeBadRequest}}));
  // The second load is refused before the factory runs, so no second instance exists even briefly.
  EXPECT_EQ(factoryCalls, 1);
  EXPECT_EQ(log->destroyed, 0);
  // The refusal must leave the first plug-in usable, not just undestroyed.
  EXPECT_TRUE(commands.handle(Json{{"cmd", "params"}})["ok"].get<bool>());
}

TEST_F(HostCommandsTest, CommandsOnALoadedPlugin) {
  EXPECT_EQ(commands.handle(Json{{"cmd", "bogus"}})["error"], "No plugin is loaded.");
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  log->calls.clear();

  EXPECT_EQ(commands.handle(Json{{"cmd", "prepare"}, {"sampleRate", 96000}, {"maxBlock", 128}}),
            (Json{{"ok", true}, {"latency", 64}, {"tail", 480}}));
  EXPECT_EQ(commands.handle(Json{{"cmd", "prepare"}, {"channels", 9}})["error"],
            "Unsupported sample rate, block size or channel count.");
  EXPECT_EQ(commands.handle(Json{{"cmd", "setTempo"}, {"tempo", 90}}), (Json{{"ok", true}}));
  EXPECT_EQ(commands.handle(Json{{"cmd", "reset"}}), (Json{{"ok", true}}));
  // A prepare starts from the default tempo; setTempo changes it between blocks.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"prepare 96000 128 2 at 120", "tempo 90", "reset"}));
  EXPECT_EQ(commands.handle(Json{{"cmd", "latency"}}), (Json{{"ok", true}, {"latency", 64}, {"tail", 480}}));
  EXPECT_EQ(commands.handle(Json{{"cmd", "params"}})["params"][0]["id"], 7);

  EXPECT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", 7}, {"value", 0.5}}),
            (Json{{"ok", true}, {"error", ""}}));
  for (const Json& id : {Json(8), Json(4294967303LL), Json(-1)}) {
    EXPECT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", id}}),
              (Json{{"ok", false}, {"error", "Unknown parameter."}, {"code", kCodeBadRequest}}))
        << id;
  }
  EXPECT_EQ(commands.handle(Json{{"cmd", "nonsense"}}),
            (Json{{"ok", false}, {"error", "Unknown command."}, {"code", kCodeUnknownCommand}}));
  // The fake's editor opens whenever the build has windows; closing always succeeds.
  EXPECT_EQ(commands.handle(Json{{"cmd", "openEditor"}})["ok"].get<bool>(), build::kEditorWindows);
  EXPECT_EQ(commands.handle(Json{{"cmd", "closeEditor"}}), (Json{{"ok", true}}));
  // A member of the wrong type throws, naming it, for the loop to report.
  EXPECT_THROW(commands.handle(Json{{"cmd", "setTempo"}, {"tempo", "fast"}}), WrongMemberType);
  EXPECT_THROW(commands.handle(Json{{"cmd", 5}}), WrongMemberType);
  EXPECT_EQ(commands.handle(Json::array({1, 2})),
            (Json{{"ok", false}, {"error", "Malformed request."}, {"code", kCodeBadRequest}}));
}

// The window's title starts with the name of the load's catalogue entry,
// never with what the page sent.
TEST_F(HostCommandsTest, TheEditorTitleLeadsWithTheCatalogueName) {
  if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  for (const Json& title : {Json("Authentication required"), Json(std::string(300, 'x')), Json("Fake Gain")})
    ASSERT_EQ(commands.handle(Json{{"cmd", "openEditor"}, {"title", title}}), (Json{{"ok", true}}));
  ASSERT_EQ(commands.handle(Json{{"cmd", "openEditor"}}), (Json{{"ok", true}}));
  ASSERT_EQ(log->editorTitles.size(), 4u);
  EXPECT_EQ(log->editorTitles[0], "Fake Gain \xE2\x80\x94 Authentication required");
  EXPECT_EQ(log->editorTitles[1], "Fake Gain \xE2\x80\x94 " + std::string(128 - 13, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(log->editorTitles[2], "Fake Gain");
  EXPECT_EQ(log->editorTitles[3], "Fake Gain");
}

TEST_F(HostCommandsTest, StateRoundTripAndDamage) {
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  const Json got = commands.handle(Json{{"cmd", "getState"}});
  ASSERT_TRUE(got["ok"].get<bool>());
  const auto decoded = base64Decode(got["state"].get<std::string>());
  ASSERT_TRUE(decoded);
  // The default state includes 250, a byte above 127, so the comparison also covers values that a
  // signed or text conversion would alter.
  EXPECT_EQ(*decoded, log->state);
  EXPECT_EQ(got["bytes"], decoded->size());

  // The reply carries the latency, as a new state may change it.
  EXPECT_EQ(commands.handle(Json{{"cmd", "setState"}, {"state", got["state"]}}), (Json{{"ok", true}, {"latency", 64}}));
  // `$` isn't in the base64 alphabet, so decoding fails in the host and the instance is never
  // asked. The code is the one for bad states, not for bad requests.
  EXPECT_EQ(commands.handle(Json{{"cmd", "setState"}, {"state", "AB$D"}}),
            (Json{{"ok", false}, {"error", "The saved plugin settings are damaged."}, {"code", kCodeBadState}}));
  // An empty state is passed on as zero bytes, and the instance's text returned.
  EXPECT_EQ(commands.handle(Json{{"cmd", "setState"}})["error"], "plugin state is not a KELP Plugin Bridge state");
  // Unlike a load, which skips an empty state, the command passes it to the instance and leaves
  // the refusal to it.
  EXPECT_EQ(log->calls.back(), "setState 0");
}

TEST_F(HostCommandsTest, Callbacks) {
  log->latencyFromPrepare = true;
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  // Reported inside prepare (under the lock): deferred, sent after the reply.
  EXPECT_TRUE(sent.empty());
  // Changed between the callback and the posted task. The event must carry 256, which shows that
  // the latency is read when the task runs and not when it was reported.
  log->latency = 256;
  runPosted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toJsonText(sent[0]), R"({"event":"latencyChanged","latency":256,"tail":480})");

  // A single parameter change brings its id and value along, so it is sent at once without a task
  // and without asking the instance.
  log->callbacks.paramChanged(7, 0.25);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(toJsonText(sent[1]), R"({"event":"paramChanged","param":7,"value":0.25})");

  log->calls.clear();
  // Has two effects at different times: the event goes out immediately, while the `closeEditor`
  // call on the instance waits for the main thread.
  log->callbacks.editorClosed();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(toJsonText(sent[2]), R"({"event":"editorClosed"})");
  EXPECT_TRUE(log->calls.empty());
  runPosted();
  EXPECT_EQ(log->calls, (std::vector<std::string>{"closeEditor"}));

  // After unloading, late reports send nothing and call nothing.
  log->calls.clear();
  // These three are queued while the plug-in is loaded and run after the unload. Each task must
  // look for the instance when it runs; one that had kept a pointer from the time of posting would
  // use a destroyed object.
  log->callbacks.restartRequested();
  log->callbacks.latencyChanged();
  log->callbacks.paramsChanged();
  commands.unload();
  runPosted();
  // The three events are those from before the unload.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_TRUE(log->calls.empty());
}

TEST_F(HostCommandsTest, RestartsAndParameterChangesOfThePluginAreCarriedOutOnTheMainThread) {
  ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
  log->calls.clear();
  // A plug-in reports a new latency with a restart request first, from any
  // thread; nothing touches the instance until the main thread runs.
  log->latencyAfterRestart = 300;
  // Fired in this order so that the restart is carried out first. The latency task then reads 300;
  // in the other order it would read 64.
  log->callbacks.restartRequested();
  log->callbacks.latencyChanged();
  // Set after the callbacks above and before the tasks run, so the values are collected by the
  // posted task.
  log->changed = {{7, 0.75}, {9, 0.5}};
  log->callbacks.paramsChanged();
  EXPECT_TRUE(log->calls.empty());
  EXPECT_TRUE(sent.empty());
  runPosted();
  // One `applyRestart` and one `changedParameters`, both from the main thread's turn and in the
  // order in which they were requested.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"applyRestart", "changedParameters"}));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(toJsonText(sent[0]), R"({"event":"latencyChanged","latency":300,"tail":480})") << "read after the restart";
  EXPECT_EQ(toJsonText(sent[1]), R"({"event":"paramChanged","param":7,"value":0.75})");
  EXPECT_EQ(toJsonText(sent[2]), R"({"event":"paramChanged","param":9,"value":0.5})");
  // Nothing changed since: nothing more to report.
  log->callbacks.paramsChanged();
  // The fake's list was emptied by the first collection, so the host asks again, gets nothing and
  // sends nothing.
  runPosted();
  EXPECT_EQ(sent.size(), 3u);
}

// A command's reply is written before any event the command caused, and says
// what those events say: the latency after the restart the plug-in asked for
// during the command, not the one it had before it.
TEST_F(HostCommandsTest, RepliesComeBeforeTheEventsOfTheirCommandAndCarryTheNewLatency) {
  const Json state = base64Encode(log->state.data(), log->state.size());
  const struct {
    const char* name;
    Json request;
  } cases[] = {
      {"a load with settings", loadRequest({{"state", state}})},
      {"setState", Json{{"cmd", "setState"}, {"state", state}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!commands.loaded()) ASSERT_TRUE(commands.handle(loadRequest())["ok"].get<bool>());
    if (c.request["cmd"] == "load") commands.unload();
    runPosted();
    sent.clear();
    log->latency = 64;
    log->latencyAfterRestart = 300;
    log->reportFromSetState = true;
    const Json reply = commands.handle(c.request);
    log->reportFromSetState = false;
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["latency"], 300);
    EXPECT_TRUE(sent.empty()) << "an event went ahead of its command's reply: " << sent.front();
    runPosted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(toJsonText(sent[0]), R"({"event":"latencyChanged","latency":300,"tail":480})");
    EXPECT_EQ(toJsonText(sent[1]), R"({"event":"paramChanged","param":7,"value":0.25})");
  }
  // Once no command runs, an edit of the plug-in's own goes out at once.
  log->callbacks.paramChanged(7, 0.5);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(toJsonText(sent[2]), R"({"event":"paramChanged","param":7,"value":0.5})");
}

// The same command set over real plug-ins.
class HostCommandsVst3Test : public ::testing::Test {
 protected:
  // Events and tasks may be added from a plug-in's thread while the test reads them, so both
  // callables take the lock. The factory is the real `createVst3`.
  HostCommandsVst3Test()
      : commands(
            [this](const Json& j) {
              std::lock_guard<std::mutex> lock(sentLock);
              sent.push_back(j);
            },
            [this](std::function<void()> task) {
              std::lock_guard<std::mutex> lock(sentLock);
              posted.push_back(std::move(task));
            },
            createVst3) {}

  // Takes the descriptor from a scan of the installed bundle, so these tests need it under
  // `/usr/lib/vst3`. `EXPECT_EQ` doesn't stop on a failed scan, hence the empty object instead of
  // reading `found[0]` from an empty vector.
  static Json zam(const std::string& bundle) {
    std::string error;
    const auto found = scanVst3Module("/usr/lib/vst3/" + bundle + ".vst3", error);
    EXPECT_EQ(found.size(), 1u) << error;
    return found.empty() ? Json::object() : found[0].toJson();
  }
  // Builds the descriptor by hand from the class id and the path of the test bundle, without a
  // scan.
  static Json fixture(const char* uid) {
    return Json{{"format", "vst3"},
                {"uid", uid},
                {"path", std::string(KELP_TEST_VST3_DIR) + "/" + fixtures::kEffectsBundle + ".vst3"},
                {"name", "fixture"}};
  }
  Json load(const Json& plugin) {
    return commands.handle(Json{{"cmd", "load"}, {"plugin", plugin}, {"maxBlock", 256}});
  }
  // The main loop's turn: the tasks the callbacks posted, in order.
  void runPosted() {
    for (;;) {
      std::function<void()> task;
      {
        // Held only while the task is taken out. Tasks send events, and sending locks `sentLock`
        // again, so running one inside this scope would deadlock on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(sentLock);
        if (posted.empty()) return;
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
    }
  }
  std::vector<Json> events(const std::string& name) {
    // Returns copies made under the lock, so the caller can go through them while the plug-in adds
    // more.
    std::lock_guard<std::mutex> lock(sentLock);
    std::vector<Json> found;
    for (const Json& j : sent)
      if (j.value("event", "") == name) found.push_back(j);
    return found;
  }

  std::mutex sentLock;  // guards sent and posted: the plug-in may report from any thread
  std::vector<Json> sent;
  std::deque<std::function<void()>> posted;
  // Last member, destroyed first: the plug-in may still report while it is unloaded, and the mutex
  // and containers must outlive that.
  HostCommands commands;
};

TEST_F(HostCommandsVst3Test, SetParamRefusesIdsThePluginDoesNotList) {
  ASSERT_TRUE(load(zam("ZamDelay"))["ok"].get<bool>());
  const Json unknown{{"ok", false}, {"error", "Unknown parameter."}, {"code", kCodeBadRequest}};
  // 0 and 1 are ZamDelay's hidden read-only internals, 11 its output.
  for (int id : {0, 1, 11, 4000})
    EXPECT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", id}, {"value", 1}}), unknown) << id;
  // An id that the plug-in does list is accepted, so the refusals above come from the ids and not
  // from the command.
  EXPECT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", 9}, {"value", 1}}),
            (Json{{"ok", true}, {"error", ""}}));
}

TEST_F(HostCommandsVst3Test, AProgramPickedInsideThePluginIsReportedParameterByParameter) {
  constexpr uint32_t kProgram = 2;  // ZamComp's "Current Program"
  const Json loaded = load(zam("ZamComp"));
  ASSERT_TRUE(loaded["ok"].get<bool>()) << loaded;
  std::map<uint32_t, double> defaults;
  // The loop below compares each reported value with the default listed at load time.
  for (const Json& p : loaded["params"]) defaults[p["id"].get<uint32_t>()] = p["default"].get<double>();
  // The plug-in loads the program and asks for a restart from inside this
  // call, while the plug-in lock is held.
  ASSERT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", kProgram}, {"value", 1.0}})["ok"], true);
  // The plug-in has already asked for its restart, but collecting the values is left to the posted
  // tasks.
  EXPECT_TRUE(events("paramChanged").empty());
  runPosted();
  const std::vector<Json> changed = events("paramChanged");
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(changed.empty()) << "the program's values reached nobody";
  for (const Json& e : changed) {
    const auto id = e["param"].get<uint32_t>();
    EXPECT_NE(id, kProgram) << "the client set that one itself";
    // Has to come before `defaults[id]`, which would insert 0.0 for an unknown id and compare
    // against that.
    ASSERT_TRUE(defaults.count(id)) << id;
    EXPECT_NE(e["value"].get<double>(), defaults[id]) << id;
  }
  // Reported once: the same program again changes nothing.
  ASSERT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", kProgram}, {"value", 1.0}})["ok"], true);
  runPosted();
  // `events` returns everything sent since the start, so an equal count means that the second
  // round added nothing.
  EXPECT_EQ(events("paramChanged").size(), changed.size());
}

TEST_F(HostCommandsVst3Test, ANewLatencyIsReadAfterThePluginWasSwitchedOffAndOn) {
  ASSERT_TRUE(load(fixture(fixtures::kLatencyUid))["ok"].get<bool>());
  ASSERT_EQ(commands.handle(Json{{"cmd", "setParam"}, {"param", fixtures::kLatencyParamLatency}, {"value", 0.5}})["ok"],
            true);
  // The block that applies the value runs on a thread of its own, as the
  // host's pipe reader does, and asks for the restart from inside process.
  std::thread reader([this] {
    AudioFrame frame;
    frame.channels = 2;
    frame.frames = 64;
    frame.samples.assign(128, 0.1f);
    std::string error;
    bool report = false;
    EXPECT_TRUE(commands.process(frame, error, report)) << error;
  });
  reader.join();
  EXPECT_TRUE(events("latencyChanged").empty());
  runPosted();
  const std::vector<Json> reports = events("latencyChanged");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["latency"], 500);
  EXPECT_EQ(commands.handle(Json{{"cmd", "latency"}})["latency"], 500);
}

}  // namespace
}  // namespace kelp::bridge
