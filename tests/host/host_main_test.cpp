#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "formats/state_blob.h"
#include "net/base64.h"
#include "fixtures/fixture_ids.h"
#ifdef KELP_TEST_LV2_DIR
#include "fixtures/lv2/lv2_fixture_ids.h"
#endif
#include "plugins/vst3/vst3_discovery.h"
#include "host_child.h"
#include "kelp_build_config.h"
#include "temp_folder.h"
#include "test_process.h"
#include "xvfb_server.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

// A real `kelp-plugin-bridge --host` child with all three standard streams
// on pipes, so a test can close its input and read what it logged.
class HostProcess {
 public:
  HostProcess() : process_({KELP_BRIDGE_EXE, "--host"}, allPiped()) { EXPECT_TRUE(process_.started()); }

  void sendRaw(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(process_.write(bytes.data(), bytes.size())); }
  void sendJson(const Json& j) { sendRaw(encodePipe(PipeKind::Json, toJsonText(j))); }
  void sendText(const std::string& text) { sendRaw(encodePipe(PipeKind::Json, text)); }
  void sendFrame(const AudioFrame& f) { sendRaw(encodePipe(PipeKind::Audio, encodeFrame(f))); }
  void closeInput() { process_.closeStdin(); }

  // The next message, or nothing at end of stream or after the deadline.
  std::optional<PipeMessage> next() {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      std::string error;
      if (auto m = reader_.next(error)) return m;
      EXPECT_EQ(error, "");
      if (!error.empty() || eof_) return std::nullopt;
      if (!readSome(process_.out(), until, [this](const uint8_t* d, size_t n) { reader_.feed(d, n); })) eof_ = true;
    }
  }
  Json nextJson() {
    auto m = next();
    if (!m || m->first != PipeKind::Json) {
      ADD_FAILURE() << "expected a JSON message";
      return Json();
    }
    Json j;
    std::string error;
    EXPECT_TRUE(parseJsonText(std::string(m->second.begin(), m->second.end()), j, error)) << error;
    return j;
  }
  AudioFrame nextFrame() {
    auto m = next();
    if (!m || m->first != PipeKind::Audio) {
      ADD_FAILURE() << "expected an audio message";
      return AudioFrame();
    }
    std::string error;
    auto f = decodeFrame(m->second.data(), m->second.size(), error);
    EXPECT_TRUE(f) << error;
    return f ? *f : AudioFrame();
  }

  // Waits for the output to end and the process to exit; its exit code, or
  // minus the signal number for a death by signal. Also collects standard error.
  int waitExit() {
    while (next()) {}
    const auto until = Clock::now() + kDeadline;
    while (readSome(process_.err(), until,
                    [this](const uint8_t* d, size_t n) { stderr_.append(reinterpret_cast<const char*>(d), n); })) {}
    const std::optional<int> status = process_.wait(kDeadline);
    EXPECT_TRUE(status) << "the host did not end";
    return status.value_or(-1000);
  }
  const std::string& stderrText() const { return stderr_; }

 private:
  static testing::SpawnOptions allPiped() {
    testing::SpawnOptions options;
    options.err = testing::Stream::Pipe;
    return options;
  }

  template <class Sink>
  static bool readSome(int fd, Clock::time_point until, Sink sink) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    sink(buf, static_cast<size_t>(n));
    return true;
  }

  testing::TestProcess process_;
  PipeReader reader_;
  bool eof_ = false;
  std::string stderr_;
};

AudioFrame block(uint32_t seq, uint16_t channels, uint32_t frames) {
  AudioFrame f;
  f.instanceId = 3;
  f.seq = seq;
  f.channels = channels;
  f.frames = frames;
  f.samplePosition = int64_t{seq} * frames;
  f.samples.resize(size_t{channels} * frames);
  for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  return f;
}

Json zamLoad(const std::string& bundle, Json extra = Json::object()) {
  std::string error;
  const auto found = scanVst3Module("/usr/lib/vst3/" + bundle + ".vst3", error);
  EXPECT_EQ(found.size(), 1u) << error;
  Json r{{"cmd", "load"}, {"plugin", found.empty() ? Json::object() : found[0].toJson()}, {"id", "load"}};
  r.update(extra);
  return r;
}

TEST(HostMain, ReadyFirstThenRequestsInArrivalOrder) {
  HostProcess host;
  EXPECT_EQ(toJsonText(host.nextJson()), R"({"event":"ready","protocol":1})");
  // Answered by the reader thread at once, so it can overtake earlier
  // requests: sent alone.
  host.sendText("{not json");
  EXPECT_EQ(toJsonText(host.nextJson()), R"({"code":"bad-request","error":"Malformed request.","ok":false})");
  host.sendJson({{"cmd", "params"}, {"id", 1}});
  host.sendJson({{"cmd", "load"}, {"plugin", {{"name", 5}}}, {"id", {{"nested", true}}}});
  host.sendJson({{"cmd", "reset"}, {"id", "two"}});
  EXPECT_EQ(toJsonText(host.nextJson()), R"({"code":"bad-request","error":"No plugin is loaded.","id":1,"ok":false})");
  // A request the broker never sends: the JSON library's own text stays inside.
  EXPECT_EQ(host.nextJson(), (Json{{"ok", false},
                                   {"error", "The request could not be read."},
                                   {"code", kCodeBadRequest},
                                   {"id", {{"nested", true}}}}));
  EXPECT_EQ(toJsonText(host.nextJson()),
            R"({"code":"bad-request","error":"No plugin is loaded.","id":"two","ok":false})");
  // "quit" without an id is not answered; the host just ends.
  host.sendJson({{"cmd", "quit"}});
  EXPECT_EQ(host.waitExit(), 0);
}

// One way a block can fail before any plug-in sees it, and the text the host
// gives for it.
struct BadBlock {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

std::vector<uint8_t> encodedWith(uint32_t seq, const std::function<void(AudioFrame&)>& change,
                                 const std::function<void(std::vector<uint8_t>&)>& damage = nullptr) {
  AudioFrame f = block(seq, 1, 4);
  change(f);
  std::vector<uint8_t> bytes = encodeFrame(f);
  if (damage) damage(bytes);
  return bytes;
}

// Every block whose header is all there is answered with exactly one frame
// carrying the header's instance id and seq, whatever else is wrong with it,
// so the client that sent it is never left waiting. The broker routes blocks
// by those header bytes alone, so a wrong magic or version is answered too.
TEST(HostMain, EveryBlockWithAHeaderIsAnsweredWithOneFrame) {
  const auto same = [](AudioFrame&) {};
  const std::vector<BadBlock> cases = {
      {"no plug-in", encodedWith(7, same), "No plugin is loaded."},
      {"wrong magic", encodedWith(8, same, [](auto& b) { b[0] = 'X'; }), "audio frame has the wrong magic"},
      {"wrong version", encodedWith(9, same, [](auto& b) { b[4] = 2; }),
       "audio frame protocol version is not supported"},
      {"NaN sample", encodedWith(10, [](AudioFrame& f) { f.samples[2] = std::numeric_limits<float>::quiet_NaN(); }),
       "audio frame contains a non-finite sample"},
      {"bad event",
       encodedWith(11,
                   [](AudioFrame& f) {
                     f.events.push_back({0, 1, 0, 128, 100});
                   }),
       "audio frame has an invalid MIDI event"},
      {"trailing byte", encodedWith(12, same, [](auto& b) { b.push_back(0); }),
       "audio frame length does not match its header"},
      {"processed kind", encodedWith(13, [](AudioFrame& f) { f.kind = kFrameProcessed; }), "Unexpected frame."},
  };
  HostProcess host;
  host.nextJson();
  for (const BadBlock& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = peekFrameRoute(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(route);
    host.sendRaw(encodePipe(PipeKind::Audio, c.bytes));
    EXPECT_EQ(host.nextFrame(), errorFrame(3, route->seq, kBlockRefused));
    EXPECT_EQ(host.nextJson(),
              (Json{{"event", "processError"}, {"seq", route->seq}, {"error", c.error}, {"code", kCodeBadRequest}}));
  }

  // Shorter than a header: there is no seq to answer, only the event.
  std::vector<uint8_t> shortBlock = encodeFrame(block(14, 1, 4));
  shortBlock.resize(kFrameHeaderBytes - 1);
  host.sendRaw(encodePipe(PipeKind::Audio, shortBlock));
  EXPECT_EQ(toJsonText(host.nextJson()),
            R"({"code":"bad-request","error":"audio frame shorter than its header","event":"processError","seq":0})");
  // ...and no frame: the next block's answer is the next message.
  host.sendFrame(block(15, 1, 4));
  EXPECT_EQ(host.nextFrame(), errorFrame(3, 15, kBlockRefused));
  EXPECT_EQ(host.nextJson()["seq"], 15);

  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostMain, CorruptPipeEndsTheHostWithStatusZero) {
  HostProcess host;
  host.nextJson();
  host.sendRaw({0, 0, 0, 0, 1});
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_NE(host.stderrText().find("[bridge host] corrupt pipe: pipe message length out of range\n"), std::string::npos)
      << host.stderrText();
}

TEST(HostMain, ZamCompProcessesAndEndsOnEndOfInput) {
  HostProcess host;
  host.nextJson();
  host.sendJson(zamLoad("ZamComp", {{"maxBlock", 256}}));
  const Json loaded = host.nextJson();
  ASSERT_TRUE(loaded["ok"].get<bool>()) << loaded;
  EXPECT_EQ(loaded["id"], "load");
  EXPECT_EQ(loaded["name"], "ZamComp");
  EXPECT_FALSE(loaded["params"].empty());

  for (uint32_t seq = 1; seq <= 20; ++seq) {
    AudioFrame in = block(seq, 2, 256);
    in.events.push_back({0, 1, 0, 60, 100});  // events are accepted and not echoed
    host.sendFrame(in);
    const AudioFrame out = host.nextFrame();
    ASSERT_EQ(out.kind, kFrameProcessed);
    EXPECT_EQ(out.seq, seq);
    EXPECT_EQ(out.instanceId, 3u);
    EXPECT_EQ(out.samplePosition, in.samplePosition);
    EXPECT_EQ(out.flags, 0);
    EXPECT_TRUE(out.events.empty());
    ASSERT_EQ(out.samples.size(), in.samples.size());
    float peak = 0;
    for (float v : out.samples) peak = std::max(peak, std::fabs(v));
    if (seq > 4) {
      EXPECT_GT(peak, 0.01f) << "silence from a compressor fed a sine";
    }
  }
  host.sendFrame(block(99, 2, 257));
  EXPECT_EQ(host.nextFrame(), errorFrame(3, 99, kBlockRefused));
  const Json tooLarge = host.nextJson();
  EXPECT_EQ(tooLarge["error"], "Block larger than the prepared size.");
  EXPECT_EQ(tooLarge["code"], kCodeBadRequest);

  host.sendJson({{"cmd", "prepare"}, {"sampleRate", "fast"}, {"id", 2}});
  EXPECT_EQ(host.nextJson(),
            (Json{{"ok", false}, {"error", "\"sampleRate\" must be a number."}, {"code", kCodeBadRequest}, {"id", 2}}));

  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostMain, QuitWithAPluginLoadedExitsZero) {
  HostProcess host;
  host.nextJson();
  host.sendJson(zamLoad("ZamDelay"));
  ASSERT_TRUE(host.nextJson()["ok"].get<bool>());
  host.sendJson({{"cmd", "quit"}, {"id", 5}});
  EXPECT_EQ(toJsonText(host.nextJson()), R"({"id":5,"ok":true})");
  EXPECT_EQ(host.waitExit(), 0);
}

Json fixtureLoad(const char* uid, const char* bundle = fixtures::kEffectsBundle) {
  return Json{{"cmd", "load"},
              {"id", "load"},
              {"maxBlock", 256},
              {"plugin",
               {{"format", "vst3"}, {"uid", uid}, {"path", std::string(KELP_TEST_VST3_DIR) + "/" + bundle + ".vst3"}}}};
}

TEST(HostMain, PluginEventsReachTheBroker) {
  HostProcess host;
  host.nextJson();
  host.sendJson(fixtureLoad(fixtures::kEditThreadUid));
  ASSERT_TRUE(host.nextJson()["ok"].get<bool>());
  host.sendJson({{"cmd", "setParam"}, {"param", fixtures::kEditThreadParamTrigger}, {"value", 1}, {"id", 1}});
  int edits = 0;
  bool replied = false;
  while (edits < fixtures::kEditThreadBurst || !replied) {
    const Json m = host.nextJson();
    if (m.is_null()) break;
    if (m.contains("id")) {
      EXPECT_EQ(toJsonText(m), R"({"error":"","id":1,"ok":true})");
      replied = true;
      continue;
    }
    ++edits;
    EXPECT_EQ(m["event"], "paramChanged");
    EXPECT_EQ(m["param"], fixtures::kEditThreadParamLevel);
    EXPECT_DOUBLE_EQ(m["value"].get<double>(), edits / 256.0);
  }
  EXPECT_EQ(edits, fixtures::kEditThreadBurst);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostMain, LatencyChangeCausedByABlockIsReported) {
  HostProcess host;
  host.nextJson();
  host.sendJson(fixtureLoad(fixtures::kLatencyUid));
  const Json loaded = host.nextJson();
  ASSERT_TRUE(loaded["ok"].get<bool>()) << loaded;
  EXPECT_EQ(loaded["latency"], fixtures::kLatencyDefaultSamples);
  host.sendJson({{"cmd", "setParam"}, {"param", fixtures::kLatencyParamLatency}, {"value", 0.5}, {"id", 1}});
  EXPECT_TRUE(host.nextJson()["ok"].get<bool>());
  host.sendFrame(block(1, 2, 64));
  bool frame = false, event = false;
  while (!frame || !event) {
    auto m = host.next();
    ASSERT_TRUE(m);
    if (m->first == PipeKind::Audio) {
      frame = true;
      continue;
    }
    Json j;
    std::string error;
    ASSERT_TRUE(parseJsonText(std::string(m->second.begin(), m->second.end()), j, error));
    EXPECT_EQ(toJsonText(j), R"({"event":"latencyChanged","latency":500,"tail":0})");
    event = true;
  }
  host.sendJson({{"cmd", "quit"}});
  EXPECT_EQ(host.waitExit(), 0);
}

// Loads the hang-on-request plug-in and sends it a state that never returns,
// then a malformed request: the reader answers that only after posting the
// hanging one, so once the answer is in, the main thread is known to be stuck.
void hangTheMainThread(HostProcess& host) {
  host.nextJson();
  host.sendJson(fixtureLoad(fixtures::kHangOnRequestUid, fixtures::kHangOnRequestBundle));
  ASSERT_TRUE(host.nextJson()["ok"].get<bool>());
  StateBlob hang;
  hang.component.assign(fixtures::kHangStateMagic, fixtures::kHangStateMagic + 4);
  const std::vector<uint8_t> bytes = encodeState(hang);
  host.sendJson({{"cmd", "setState"}, {"state", base64Encode(bytes.data(), bytes.size())}, {"id", 1}});
  host.sendText("[1,");
  ASSERT_EQ(toJsonText(host.nextJson()), R"({"code":"bad-request","error":"Malformed request.","ok":false})");
}

TEST(HostMain, ReaderKeepsAnsweringWhileACommandHangs) {
  HostProcess host;
  hangTheMainThread(host);
}

// A broker that was killed leaves a host whose plug-in is stuck in a request:
// the host must still end soon after its input does, not run on forever.
TEST(HostMain, EndOfInputEndsTheHostEvenWhileAPluginHangs) {
  HostProcess host;
  hangTheMainThread(host);
  if (::testing::Test::HasFatalFailure()) return;
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_NE(host.stderrText().find("the broker has gone"), std::string::npos) << host.stderrText();
}

// A plug-in's NaN and infinities reach the broker as zeros, every other
// sample as it was; the first block that had one is followed by one
// "processError" naming it, and a plug-in that keeps at it is named at most
// once a second.
void expectNonFiniteSilencedAndReported(const Json& load) {
  HostProcess host;
  host.nextJson();
  host.sendJson(load);
  const Json loaded = host.nextJson();
  ASSERT_EQ(loaded["ok"], true) << loaded;
  const std::vector<float> in = {0.5f,
                                 fixtures::kNonFiniteNanInput,
                                 -0.25f,
                                 fixtures::kNonFinitePlusInfInput,
                                 fixtures::kNonFiniteMinusInfInput,
                                 1.0f,
                                 0.0f,
                                 fixtures::kNonFiniteNanInput};
  const std::vector<float> out = {0.5f, 0.0f, -0.25f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  const auto send = [&](uint32_t seq, bool faulty) {
    AudioFrame f = block(seq, 2, 4);
    f.samples = faulty ? in : std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.125f, 0.0f, 1.0f, -1.0f};
    host.sendFrame(f);
  };
  send(1, false);
  AudioFrame clean = host.nextFrame();
  EXPECT_EQ(clean.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.125f, 0.0f, 1.0f, -1.0f}));

  const auto start = Clock::now();
  send(2, true);
  const AudioFrame first = host.nextFrame();
  EXPECT_EQ(first.kind, kFrameProcessed);
  EXPECT_EQ(first.seq, 2u);
  EXPECT_EQ(first.samples, out);
  EXPECT_EQ(toJsonText(host.nextJson()),
            R"({"code":"invalid-audio",)"
            R"("error":"The plugin produced invalid audio (NaN or infinity); it was replaced with silence.",)"
            R"("event":"processError","seq":2})");

  constexpr uint32_t kMore = 50;
  for (uint32_t seq = 3; seq < 3 + kMore; ++seq) send(seq, true);
  host.sendJson({{"cmd", "latency"}, {"id", "end"}});  // answered after every block
  uint32_t frames = 0, reports = 0;
  for (;;) {
    auto m = host.next();
    ASSERT_TRUE(m);
    if (m->first == PipeKind::Audio) {
      std::string error;
      const auto f = decodeFrame(m->second.data(), m->second.size(), error);
      ASSERT_TRUE(f) << error;
      EXPECT_EQ(f->samples, out) << f->seq;
      ++frames;
      continue;
    }
    Json j;
    std::string error;
    ASSERT_TRUE(parseJsonText(std::string(m->second.begin(), m->second.end()), j, error));
    if (j.contains("id")) break;
    EXPECT_EQ(j["event"], "processError");
    ++reports;
  }
  EXPECT_EQ(frames, kMore);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_LE(reports, static_cast<uint32_t>(seconds)) << "one report a second at most";
  host.sendJson({{"cmd", "quit"}});
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostMain, NonFiniteOutputComesBackAsSilenceReportedOncePerSecond) {
  std::vector<std::pair<const char*, Json>> loads = {{"vst3", fixtureLoad(fixtures::kNonFiniteUid)}};
#ifdef KELP_TEST_LV2_DIR
  // Our LV2 plug-in follows the same rule.
  static_assert(lv2fixtures::kNonFiniteNanInput == fixtures::kNonFiniteNanInput &&
                lv2fixtures::kNonFinitePlusInfInput == fixtures::kNonFinitePlusInfInput &&
                lv2fixtures::kNonFiniteMinusInfInput == fixtures::kNonFiniteMinusInfInput);
  loads.emplace_back("lv2",
                     Json{{"cmd", "load"},
                          {"id", "load"},
                          {"maxBlock", 256},
                          {"plugin",
                           {{"format", "lv2"},
                            {"uid", lv2fixtures::kNonFiniteUri},
                            {"path", std::string(KELP_TEST_LV2_DIR) + "/" + lv2fixtures::kNonFiniteBundle + ".lv2"}}}});
#endif
  for (const auto& [format, load] : loads) {
    SCOPED_TRACE(format);
    expectNonFiniteSilencedAndReported(load);
  }
}

// The QT_QPA_PLATFORM a plug-in in a host started with this environment
// sees, as the intruder test plug-in reports it ("" when unset).
std::string qtPlatformSeen(std::map<std::string, std::optional<std::string>> env) {
  testing::TempFolder home;  // the intruder writes into its home
  env["HOME"] = home.path.string();
  testing::HostChild host(std::move(env));
  const auto until = Clock::now() + kDeadline;
  const auto ready = host.nextJson(until);
  EXPECT_TRUE(ready && (*ready)["event"] == "ready");
  host.sendJson(fixtureLoad(fixtures::kIntruderUid, fixtures::kIntruderBundle));
  const auto loaded = host.nextJson(until);
  EXPECT_TRUE(loaded && (*loaded)["ok"] == true) << loaded.value_or(Json());
  host.sendJson({{"cmd", "getState"}, {"id", 1}});
  const auto saved = host.nextJson(until);
  host.sendJson({{"cmd", "quit"}});
  const auto bytes = base64Decode(saved ? saved->value("state", std::string()) : std::string());
  std::string error;
  const auto blob = bytes ? decodeState(*bytes, error) : std::nullopt;
  if (!blob) {
    ADD_FAILURE() << saved.value_or(Json()) << " " << error;
    return "(no state)";
  }
  const std::string text(blob->component.begin(), blob->component.end());
  const std::size_t at = text.find("\nqpa=");
  if (at == std::string::npos) return "(not reported)";
  return text.substr(at + 5, text.find('\n', at + 5) - (at + 5));
}

// Qt plug-ins abort without a display unless Qt is told to draw offscreen:
// a host without one tells it so, a host with one leaves Qt to use it, and a
// platform the user chose is kept either way.
TEST(HostMain, QtIsToldToDrawOffscreenOnlyWithoutADisplay) {
  struct Case {
    const char* what;
    std::optional<std::string> display, platform;
    std::string seen;
  };
  std::vector<Case> cases = {
      {"no DISPLAY", std::nullopt, std::nullopt, "offscreen"},
      {"an empty DISPLAY", "", std::nullopt, "offscreen"},
      {"a display nobody serves", ":65531", std::nullopt, "offscreen"},
      {"no DISPLAY, the user's platform", std::nullopt, "minimal", "minimal"},
  };
  const bool withX = build::kEditorWindows && testing::xvfbInstalled();
  std::optional<testing::XvfbServer> x;
  if (withX) {
    x.emplace();
    ASSERT_TRUE(x->started()) << x->error();
    cases.push_back({"a display", x->display(), std::nullopt, ""});
    cases.push_back({"a display, the user's platform", x->display(), "xcb", "xcb"});
  }
  for (const Case& c : cases)
    EXPECT_EQ(qtPlatformSeen({{"DISPLAY", c.display}, {"QT_QPA_PLATFORM", c.platform}}), c.seen) << c.what;
  if (!withX) GTEST_SKIP() << "the cases with a display need Xvfb and editor windows";
}

// Debian's Qt-based synths (drumkv1-lv2, padthv1-lv2, samplv1-lv2,
// synthv1-lv2) abort in instantiate when Qt finds no display; without one
// they now load and play.
TEST(HostMain, QtSynthsLoadAndPlayWithoutADisplay) {
  if (!build::kLv2) GTEST_SKIP() << "this build has no LV2";
  int tried = 0;
  for (const char* name : {"drumkv1", "padthv1", "samplv1", "synthv1"}) {
    const std::string bundle = std::string("/usr/lib/lv2/") + name + ".lv2";
    if (::access((bundle + "/manifest.ttl").c_str(), R_OK) != 0) continue;
    ++tried;
    SCOPED_TRACE(name);
    testing::TempFolder home;
    testing::HostChild host(
        {{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}, {"HOME", home.path.string()}});
    const auto until = Clock::now() + kDeadline;
    ASSERT_TRUE(host.nextJson(until));
    const Json plugin{
        {"format", "lv2"}, {"uid", std::string("http://") + name + ".sourceforge.net/lv2"}, {"path", bundle}};
    host.sendJson({{"cmd", "load"}, {"id", "load"}, {"maxBlock", 256}, {"plugin", plugin}});
    const auto loaded = host.nextJson(until);
    ASSERT_TRUE(loaded) << "the host ended: " << host.process().wait(kDeadline).value_or(-1000);
    ASSERT_EQ((*loaded)["ok"], true) << *loaded;
    AudioFrame f = block(1, 2, 256);
    f.flags = kFrameHasEvents;
    f.events.push_back(NoteEvent{0, 1, 0, 60, 100});
    host.sendRaw(encodePipe(PipeKind::Audio, encodeFrame(f)));
    const auto answer = host.next(until);
    ASSERT_TRUE(answer && answer->first == PipeKind::Audio);
    std::string error;
    const auto out = decodeFrame(answer->second.data(), answer->second.size(), error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->kind, kFrameProcessed);
    // How it then ends is another matter: padthv1 dies of SIGSEGV in its
    // exit handlers after "quit".
    host.sendJson({{"cmd", "quit"}});
    EXPECT_TRUE(host.process().wait(kDeadline));
  }
  if (tried == 0) GTEST_SKIP() << "needs synthv1-lv2 (or drumkv1-lv2, padthv1-lv2, samplv1-lv2)";
}

// A module the system will not load is answered with the system's reason,
// not with advice to look for an installer.
TEST(HostMain, AModuleTheSystemWillNotLoadIsAnsweredWithTheReason) {
  HostProcess host;
  host.nextJson();
  host.sendJson(fixtureLoad(fixtures::kNeedsAbsentLibraryUid, fixtures::kNeedsAbsentLibraryBundle));
  const Json reply = host.nextJson();
  EXPECT_EQ(
      reply,
      (Json{{"id", "load"},
            {"ok", false},
            {"code", kCodePluginError},
            {"error", std::string("The plugin's program file could not be loaded: ") + fixtures::kAbsentLibraryFile +
                          ": cannot open shared object file: No such file or directory."}}));
  host.sendJson({{"cmd", "quit"}});
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostMain, APluginCrashingInProcessEndsTheChildBySignal) {
  HostProcess host;
  host.nextJson();
  host.sendJson(fixtureLoad(fixtures::kCrashOnProcessUid, fixtures::kCrashOnProcessBundle));
  ASSERT_TRUE(host.nextJson()["ok"].get<bool>());
  host.sendJson({{"cmd", "setParam"}, {"param", fixtures::kCrashParamCrash}, {"value", 1}, {"id", 1}});
  EXPECT_TRUE(host.nextJson()["ok"].get<bool>());
  host.sendFrame(block(1, 2, 64));
  EXPECT_EQ(host.waitExit(), -SIGSEGV);
}

}  // namespace
}  // namespace kelp::bridge
