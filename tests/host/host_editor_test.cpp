// The editor commands of a real host child with a real plug-in: the test
// gain's editor under an X server of the test's own, or no display at all.

#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "formats/plugin_descriptor.h"
#include "kelp_build_config.h"
#include "host_child.h"
#include "xvfb_server.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fx = fixtures;

constexpr uint32_t kFrames = 128;

// One object is one host process. The constructor takes the "ready" event off the pipe, so the
// next message a test reads is the answer to its own first command.
class Host {
 public:
  explicit Host(std::map<std::string, std::optional<std::string>> env) : child_(std::move(env)) {
    const auto ready = nextJson();
    EXPECT_EQ(ready["event"], "ready");
  }

  void sendBlock(uint32_t seq) {
    AudioFrame f;
    f.seq = seq;
    f.frames = kFrames;
    // Two channels of 128 frames make 256 samples, all at 0.25, the value expectProcessed looks
    // for on the way back.
    f.samples.assign(size_t{2} * kFrames, 0.25f);
    child_.sendRaw(encodePipe(PipeKind::Audio, encodeFrame(f)));
  }
  // After 20 seconds without a message this gives a null Json, which then fails the caller's
  // comparison with the expected reply.
  Json nextJson() { return child_.nextJson(Clock::now() + 20s).value_or(Json()); }
  // Takes whatever JSON message comes next as the reply and does not match the id itself. An event
  // sent in between would be returned instead, so callers compare the id where that matters.
  Json request(Json r, const std::string& id) {
    r["id"] = id;
    child_.sendJson(r);
    return nextJson();
  }
  // The processed answer to one block: its samples kept by the gain at unity.
  void expectProcessed(uint32_t seq) {
    // A fatal assertion in this helper returns only from the helper, so the calling test carries
    // on after recording the failure.
    auto m = child_.next(Clock::now() + 20s);
    ASSERT_TRUE(m && m->first == PipeKind::Audio);
    std::string error;
    const auto f = decodeFrame(m->second.data(), m->second.size(), error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->kind, kFrameProcessed);
    EXPECT_EQ(f->seq, seq);
    ASSERT_EQ(f->samples.size(), size_t{2} * kFrames);
    EXPECT_FLOAT_EQ(f->samples.back(), 0.25f);
  }
  // The command carries no id, so no reply is read; the exit status within 10 seconds is the whole
  // check.
  void quit() {
    child_.sendJson(Json{{"cmd", "quit"}});
    const auto status = child_.process().wait(10s);
    EXPECT_TRUE(status && *status == 0);
  }

 private:
  testing::HostChild child_;
};

Json loadGain() {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = fx::kGainUid;
  d.name = fx::kGainName;
  d.path = std::string(KELP_TEST_VST3_DIR) + "/" + fx::kEffectsBundle + ".vst3";
  // The limit of 256 frames leaves room for the 128-frame blocks that sendBlock sends.
  return Json{{"cmd", "load"}, {"plugin", d.toJson()}, {"maxBlock", 256}};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts whole lines only. In "timer\nautotimer\ntimer\n" the search for "timer" hits at 0, 10 and
// 16, but the hit at 10 follows an "o", so the result is 2. A last line without its newline is not
// counted, which matters for a log read while it is still being written.
size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

TEST(HostEditor, AHostWithoutADisplayAnswersOpenEditorAndGoesOnProcessing) {
  if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
  // No display named, and one named that nobody serves.
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional(testing::unservedDisplay())}) {
    SCOPED_TRACE(display.value_or("(unset)"));
    Host host({{"DISPLAY", display}});
    ASSERT_EQ(host.request(loadGain(), "load")["ok"], true);
    EXPECT_EQ(host.request(Json{{"cmd", "openEditor"}}, "open"),
              (Json{{"ok", false},
                    {"error", "Could not open a window for this plugin."},
                    {"code", kCodeUnavailable},
                    {"id", "open"}}));
    host.sendBlock(1);
    host.expectProcessed(1);
    // Closing succeeds even though no editor was ever opened.
    EXPECT_EQ(host.request(Json{{"cmd", "closeEditor"}}, "close"), (Json{{"ok", true}, {"id", "close"}}));
    EXPECT_EQ(host.request(Json{{"cmd", "latency"}}, "latency")["ok"], true);
    host.quit();
  }
}

TEST(HostEditor, AudioStreamsWhileTheEditorDrawsAndClosingItSendsNoEvent) {
  if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
  KELP_SKIP_WITHOUT_XVFB();
  // Declared before the host, so it is destroyed after it, and the display outlasts its client on
  // early returns too.
  testing::XvfbServer x;
  ASSERT_TRUE(x.started()) << x.error();
  char path[] = "/tmp/kelp-host-editor-XXXXXX";
  // Only the unique name is needed: the host's child gets it through the environment, and the test
  // reads the file by path.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string log = path;

  Host host({{"DISPLAY", x.display()}, {fx::kEditorLogVariable, log}});
  ASSERT_EQ(host.request(loadGain(), "load")["ok"], true);
  EXPECT_EQ(host.request(Json{{"cmd", "openEditor"}}, "open"), (Json{{"ok", true}, {"id", "open"}}));
  // A second open is also answered with success, and the single "attached" line checked below
  // shows that it did not attach the view again.
  EXPECT_EQ(host.request(Json{{"cmd", "openEditor"}}, "again"), (Json{{"ok", true}, {"id", "again"}}));

  // One block at a time until the editor's timer has ticked a few times
  // more: the main thread draws while the reader thread processes.
  const size_t ticksBefore = countLines(readFile(log), "timer");
  uint32_t seq = 0;
  const auto until = Clock::now() + 10s;
  // The 10 second limit ends the loop if the timer stops; the tick count is then checked again
  // below, so a timeout shows up as a failure.
  while (countLines(readFile(log), "timer") < ticksBefore + 3 && Clock::now() < until) {
    host.sendBlock(++seq);
    host.expectProcessed(seq);
  }
  const std::string drawn = readFile(log);
  EXPECT_GE(countLines(drawn, "timer"), ticksBefore + 3) << drawn;
  EXPECT_EQ(countLines(drawn, "attached"), 1u) << drawn;
  EXPECT_EQ(countLines(drawn, "runloop"), 1u) << drawn;
  // Without at least one block sent during the loop, the ticks would say nothing about drawing and
  // processing together.
  EXPECT_GT(seq, 0u);

  EXPECT_EQ(host.request(Json{{"cmd", "closeEditor"}}, "close"), (Json{{"ok", true}, {"id", "close"}}));
  // The next message is the next reply: closing sent no "editorClosed".
  EXPECT_EQ(host.request(Json{{"cmd", "latency"}}, "latency")["id"], "latency");
  EXPECT_EQ(countLines(readFile(log), "removed"), 1u) << readFile(log);
  host.sendBlock(++seq);
  host.expectProcessed(seq);
  host.quit();
  ::unlink(log.c_str());
}

}  // namespace
}  // namespace kelp::bridge
