#include "host/host_main.h"

#include "formats/audio_frame.h"
#include "formats/failure.h"
#include "formats/json_read.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "formats/pipe_stream.h"
#include "formats/protocol.h"
#include "host/host_commands.h"
#include "net/outbox.h"
#include "platform/editor_window.h"
#include "platform/main_loop.h"
#include "platform/protocol_stdio.h"
#include "plugins/block_check.h"
#include "plugins/plugin_instance.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelp::bridge {

namespace {

// One set per process, shared by the main thread, the reader thread and the
// outbox's writer.
platform::Stdio io;
std::atomic<bool> running{true};
// Created once by runHost and never destroyed: a detached reader may still be
// inside a call when the process exits.
HostCommands* commands = nullptr;

// Once the broker is gone, how long a plug-in stuck in a request may keep the
// main thread before the host ends anyway; without this a hung plug-in would
// outlive a broker that was killed, and run on with no one to stop it.
constexpr auto kOrphanGrace = std::chrono::seconds(5);
// How long the host, ending, waits for its last messages to be taken by a
// broker that no longer reads. The broker kills a host 1.5 s after "quit".
constexpr auto kFlushGrace = std::chrono::seconds(1);
// Set when runHost is about to return. Atomic with a trivial destructor, so
// the detached reader may still read it while the process exits.
std::atomic<bool> hostEnded{false};

// The outbox's writes to the broker's pipe.
class BrokerPipe final : public OutboxWire {
 public:
  long writeNow(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize) override {
    return static_cast<long>(io.tryWrite(head, headSize, body, bodySize));
  }
  void awaitRoom(std::chrono::milliseconds most) override { io.awaitRoom(static_cast<int>(most.count())); }
};

// Every message the host sends, from any thread, in the order sent, through
// the outbox, so that no thread ever waits on a broker that is not emptying
// the pipe: the main thread serves the plug-in's editor between requests,
// and waiting there would freeze the window.
//
// The host's policy: nothing is refused and nothing stalls. The broker reads
// the pipe on a thread that waits on nothing else, and kills a host that
// stops reading its own input. Audio answers come at the pace the broker
// sends blocks, so the reader, before each read, waits until none of its
// answers waits (no audio room): the blocks then pile up on the broker's
// side, where its bound refuses them. A broker that stopped listening (a
// write fails) ends the host.
//
// Never destroyed: the writer thread may still be writing while the process
// exits.
BrokerPipe* const brokerPipe = new BrokerPipe();
Outbox* const outbox =
    new Outbox(*brokerPipe, Outbox::Policy{.audioRoom = 0}, nullptr, [](Outbox::End, const std::vector<uint64_t>&) {
      running.exchange(false);
      platform::quitMainLoop();
    });

// Any thread; never waits.
void sendFramed(Outbox::Kind kind, const std::vector<uint8_t>& bytes) {
  outbox->push(kind, bytes.data(), bytes.size());
}

// Any thread.
void sendJson(const Json& value) { sendFramed(Outbox::Kind::Kept, encodePipe(PipeKind::Json, toJsonText(value))); }

void sendProcessError(uint32_t seq, const std::string& error, const char* code) {
  sendJson(Json{{"event", kEventProcessError}, {"seq", seq}, {"error", error}, {"code", code}});
}

// A block the plug-in could not be asked to take is the client's fault; one
// it was asked to take and did not, the plug-in's.
const char* refusalCode(const std::string& error) {
  const bool clients = error == kNoPlugin || error == kBlockTooLargeText || error == kBlockMismatchText;
  return clients ? kCodeBadRequest : kCodePluginError;
}

void sendErrorFrame(uint32_t instanceId, uint32_t seq) {
  sendFramed(Outbox::Kind::Audio, encodePipe(PipeKind::Audio, encodeFrame(errorFrame(instanceId, seq, kBlockRefused))));
}

// Reader thread: decode, process in place, answer with exactly one frame.
// `frame` and `out` are reused across blocks so that their storage is too.
//
// Whatever is wrong with a block, if its header is all there it is answered
// with an error frame naming the header's instance id and seq, even when the
// magic or version is wrong: the broker routed the block here by those very
// bytes without looking at the rest, its client waits for that seq, and the
// broker counts on one answer per block it forwarded. Only a message shorter
// than a header (which the broker never forwards) has no seq to answer.
void handleAudio(const std::vector<uint8_t>& payload, AudioFrame& frame, std::vector<uint8_t>& out) {
  std::string error;
  if (!decodeFrameInto(payload.data(), payload.size(), frame, error)) {
    const std::optional<FrameRoute> route = peekFrameRoute(payload.data(), payload.size());
    if (!route) return sendProcessError(0, error, kCodeBadRequest);
    sendErrorFrame(route->instanceId, route->seq);
    return sendProcessError(route->seq, error, kCodeBadRequest);
  }
  if (frame.kind != kFrameProcess) {
    sendErrorFrame(frame.instanceId, frame.seq);
    return sendProcessError(frame.seq, "Unexpected frame.", kCodeBadRequest);
  }
  bool ok = false;
  bool reportNonFinite = false;
  try {
    ok = commands->process(frame, error, reportNonFinite);
  } catch (const std::exception& e) {
    // Thrown by the plug-in; the block is still answered, as any failure is.
    error = std::string("The plugin raised an error: ") + e.what();
  }
  if (!ok) {
    sendErrorFrame(frame.instanceId, frame.seq);
    return sendProcessError(frame.seq, error, refusalCode(error));
  }
  frame.kind = kFrameProcessed;
  frame.events.clear();
  frame.flags = 0;
  out.clear();
  appendPipeHeader(PipeKind::Audio, encodedFrameSize(frame), out);
  appendFrame(frame, out);
  sendFramed(Outbox::Kind::Audio, out);
  // After the block, which the client takes as it came: silence in place of
  // what could not be played.
  if (reportNonFinite) sendProcessError(frame.seq, kNonFiniteOutput, kCodeInvalidAudio);
}

// Main thread: one request, in arrival order.
void runRequest(const Json& request) {
  Json reply;
  try {
    reply = commands->handle(request);
  } catch (const WrongMemberType& e) {
    reply = failureReply(kCodeBadRequest, e.what());
  } catch (const Json::exception&) {
    // Every member a command reads goes through the readers that name it:
    // the library's own text must not reach a client should one slip by.
    reply = failureReply(kCodeBadRequest, "The request could not be read.");
  } catch (const std::exception& e) {
    reply = failureReply(kCodePluginError, std::string("The plugin raised an error: ") + e.what());
  }
  const bool isObject = request.is_object();
  const auto id = isObject ? request.find("id") : request.end();
  const auto cmd = isObject ? request.find("cmd") : request.end();
  const bool quit = cmd != request.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "quit";
  if (id != request.end()) reply["id"] = *id;
  // The broker sends "quit" without an id and waits only for the exit; a
  // reply would reach its client as a stray event.
  if (!quit || id != request.end()) sendJson(reply);
  if (quit) platform::quitMainLoop();
}

void readLoop() {
  // Reused for every block, as readPipe reuses its message: audio costs no
  // allocation on this thread.
  AudioFrame frame;
  std::vector<uint8_t> out;
  std::string error;
  const PipeEnd end = readPipe(
      // Once running is cleared no further read is made.
      [](uint8_t* buffer, size_t capacity) {
        outbox->awaitAudioRoom();
        return running.load() ? io.read(buffer, capacity) : uint64_t{0};
      },
      [&](PipeMessage& message) {
        if (message.first == PipeKind::Audio) {
          handleAudio(message.second, frame, out);
          return true;
        }
        Json request;
        std::string parseError;
        const std::string text(message.second.begin(), message.second.end());
        if (!parseJsonText(text, request, parseError)) {
          sendJson(failureReply(kCodeBadRequest, "Malformed request."));
          return true;
        }
        platform::postToMain([request = std::move(request)]() { runRequest(request); });
        return true;
      },
      error);
  if (end == PipeEnd::Damaged) std::fprintf(stderr, "[bridge host] corrupt pipe: %s\n", error.c_str());
  running.exchange(false);
  platform::postToMain([]() {
    commands->unload();
    platform::quitMainLoop();
  });
  const auto deadline = std::chrono::steady_clock::now() + kOrphanGrace;
  while (!hostEnded.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!hostEnded.load()) {
    std::fputs("[bridge host] the plugin is not answering and the broker has gone; ending\n", stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

// Plug-ins built on Qt (their editors are Qt windows) abort inside
// instantiate when Qt cannot reach a display, which a host without one would
// report as a crash of a plug-in that only wanted to make audio. Without a
// window system they get Qt's offscreen platform, which needs none; with one
// they keep the real one, and a platform the user chose stays. A build
// without editor windows never shows one, so it counts as having no display.
void useOffscreenQtWithoutDisplay() {
  if (platform::editorWindowsAvailable()) return;
  // Before the reader and writer threads: the only other thread, the
  // broker watch, reads no variable.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace

int runHost() {
  io = platform::claimProtocolStdio();
  useOffscreenQtWithoutDisplay();
  commands = new HostCommands(
      sendJson, [](std::function<void()> task) { platform::postToMain(std::move(task)); }, createPluginInstance);
  // Written before anything can be queued or answered, so it comes first.
  sendJson(Json{{"event", kEventReady}, {"protocol", kBridgeProtocol}});
  std::thread reader(readLoop);
  platform::runMainLoop();
  running.exchange(false);
  reader.detach();
  // After "quit" (or a failed write) the instance is still held: release it
  // here, on the main thread that drove it, rather than in exit handlers.
  commands->unload();
  outbox->awaitEmpty(std::chrono::steady_clock::now() + kFlushGrace);
  hostEnded.store(true);
  std::fflush(stderr);
  return 0;
}

}  // namespace kelp::bridge
