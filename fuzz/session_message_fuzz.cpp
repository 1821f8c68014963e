// Hostile input: one text message from a client past its hello, through the
// session's parse, its limits and its dispatch, with its reply read back.
#include "broker/broker.h"
#include "broker/session.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "net/frame_codec.h"
#include "net/ws_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kelp::bridge;

namespace {

constexpr const char* kToken = "fuzz-token";

// No plug-in folders and no cache: a scan finds nothing, a load finds no
// plug-in, and a command for a plug-in finds no instance, so no child is
// ever started.
const std::shared_ptr<Broker>& broker() {
  static const std::shared_ptr<Broker> b = [] {
    BrokerOptions options;
    options.token = kToken;
    options.executable = "/nonexistent/kelp-plugin-bridge";
    options.scanSystemPlugins = false;
    options.announce = false;
    return std::make_shared<Broker>(options, std::string());
  }();
  return b;
}

// Commands that reach this machine's sound hardware: the target is the
// messages, not the audio system.
bool touchesAudioDevices(const std::string& text) {
  Json message;
  std::string error;
  if (!parseJsonText(text, message, error) || !message.is_object()) return false;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return false;
  const std::string_view name = cmd->get_ref<const std::string&>();
  return name == "audioDevices" || name.rfind("monitor", 0) == 0;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The next text message the session sends, or nothing by the deadline.
bool nextText(int fd, std::vector<std::uint8_t>& pending, std::string& text,
              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ParsedFrame frame;
    std::string error;
    const int r = parseFrame(pending.data(), pending.size(), false, kMaxMessageBytes, frame, error);
    if (r < 0) std::abort();  // the session wrote something that is no frame
    if (r == 1) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
      if (frame.opcode != Opcode::Text) std::abort();  // a text message gets text back
      text.assign(frame.payload.begin(), frame.payload.end());
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // libFuzzer's time-out alarm interrupts waits now and then.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.insert(pending.end(), buffer, buffer + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Stays well inside one socket buffer, so writing it all before reading
  // cannot block.
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (touchesAudioDevices(text)) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto connection = std::make_shared<WsConnection>(fds[0], kMaxMessageBytes);
  std::thread session([c = connection] { runSession(broker(), c); });
  connection.reset();

  const std::string hello = toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"token", kToken}});
  std::vector<std::uint8_t> frames =
      encodeFrame(Opcode::Text, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), true, 0x1234567u);
  const std::vector<std::uint8_t> message = encodeFrame(Opcode::Text, data, size, true, 0x89abcdefu);
  frames.insert(frames.end(), message.begin(), message.end());
  if (!sendAll(fds[1], frames)) std::abort();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::uint8_t> pending;
  std::string reply;
  if (!nextText(fds[1], pending, reply, deadline)) std::abort();  // the hello's answer
  // Exactly one answer to the message: a reply or an error message, with
  // scan events perhaps before it; never deeper than a message may be.
  Json answer;
  for (;;) {
    if (!nextText(fds[1], pending, reply, deadline)) std::abort();
    std::string error;
    if (!parseJsonText(reply, answer, error) || !answer.is_object()) std::abort();
    if (answer.value("type", "") != "event") break;
  }
  const std::string type = answer.value("type", "");
  if (type != "reply" && type != "error") std::abort();
  if (answer.value("ok", false) != true && !answer.contains("code")) std::abort();
  Json sent;
  std::string error;
  if (parseJsonText(text, sent, error) && sent.is_object() && sent.contains("id")) {
    const Json& id = sent["id"];
    const Json echoed = id.is_string() || id.is_number() ? id : Json();
    if (answer.value("id", Json("none")) != echoed) std::abort();
  } else if (answer.contains("id")) {
    std::abort();  // no id in, no id out
  }

  ::shutdown(fds[1], SHUT_WR);  // the session ends with the connection
  session.join();
  ::close(fds[1]);
  return 0;
}
