#include "host/host_main.h"

#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"
#include "formats/pipe_stream.h"
#include "formats/protocol.h"
#include "host/host_commands.h"
#include "platform/main_loop.h"
#include "platform/protocol_stdio.h"
#include "plugins/plugin_instance.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelp::bridge {

namespace {

// One set per process, shared by the main thread and the reader thread.
platform::Stdio io;
std::mutex writeLock;  // keeps each outgoing pipe message whole on io.writeFd
std::atomic<bool> running{true};
// Created once by runHost and never destroyed: a detached reader may still be
// inside a call when the process exits.
HostCommands* commands = nullptr;

// Once the broker is gone, how long a plug-in stuck in a request may keep the
// main thread before the host ends anyway; without this a hung plug-in would
// outlive a broker that was killed, and run on with no one to stop it.
constexpr auto kOrphanGrace = std::chrono::seconds(5);
// Set when runHost is about to return. Atomic with a trivial destructor, so
// the detached reader may still read it while the process exits.
std::atomic<bool> hostEnded{false};

// Writes one framed message. A broker that stopped listening ends the host.
void sendFramed(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(writeLock);
  if (!io.write(bytes.data(), bytes.size())) {
    running.exchange(false);
    platform::quitMainLoop();
  }
}

// Any thread.
void sendJson(const Json& value) { sendFramed(encodePipe(PipeKind::Json, toJsonText(value))); }

void sendProcessError(uint32_t seq, const std::string& error) {
  sendJson(Json{{"event", kEventProcessError}, {"seq", seq}, {"error", error}});
}

void sendErrorFrame(uint32_t instanceId, uint32_t seq) {
  sendFramed(encodePipe(PipeKind::Audio, encodeFrame(errorFrame(instanceId, seq))));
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
    if (!route) return sendProcessError(0, error);
    sendErrorFrame(route->instanceId, route->seq);
    return sendProcessError(route->seq, error);
  }
  if (frame.kind != kFrameProcess) {
    sendErrorFrame(frame.instanceId, frame.seq);
    return sendProcessError(frame.seq, "Unexpected frame.");
  }
  bool ok = false;
  try {
    ok = commands->process(frame, error);
  } catch (const std::exception& e) {
    // Thrown by the plug-in; the block is still answered, as any failure is.
    error = std::string("The plugin raised an error: ") + e.what();
  }
  if (!ok) {
    sendErrorFrame(frame.instanceId, frame.seq);
    return sendProcessError(frame.seq, error);
  }
  frame.kind = kFrameProcessed;
  frame.events.clear();
  frame.flags = 0;
  out.clear();
  appendPipeHeader(PipeKind::Audio, encodedFrameSize(frame), out);
  appendFrame(frame, out);
  sendFramed(out);
}

// Main thread: one request, in arrival order.
void runRequest(const Json& request) {
  Json reply;
  try {
    reply = commands->handle(request);
  } catch (const std::exception& e) {
    reply = Json{{"ok", false}, {"error", std::string("The plugin raised an error: ") + e.what()}};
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
      [](uint8_t* buffer, size_t capacity) { return running.load() ? io.read(buffer, capacity) : uint64_t{0}; },
      [&](PipeMessage& message) {
        if (message.first == PipeKind::Audio) {
          handleAudio(message.second, frame, out);
          return true;
        }
        Json request;
        std::string parseError;
        const std::string text(message.second.begin(), message.second.end());
        if (!parseJsonText(text, request, parseError)) {
          sendJson(Json{{"ok", false}, {"error", "Malformed request."}});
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

}  // namespace

int runHost() {
  io = platform::claimProtocolStdio();
  commands = new HostCommands(
      sendJson, [](std::function<void()> task) { platform::postToMain(std::move(task)); }, createPluginInstance);
  sendJson(Json{{"event", kEventReady}, {"protocol", kBridgeProtocol}});
  std::thread reader(readLoop);
  platform::runMainLoop();
  running.exchange(false);
  reader.detach();
  // After "quit" (or a failed write) the instance is still held: release it
  // here, on the main thread that drove it, rather than in exit handlers.
  commands->unload();
  hostEnded.store(true);
  std::fflush(stderr);
  return 0;
}

}  // namespace kelp::bridge
