#include "broker/run_broker.h"

#include "broker/broker.h"
#include "broker/cache_file.h"
#include "broker/session.h"
#include "formats/protocol.h"
#include "net/random_hex.h"
#include "net/ws_connection.h"
#include "net/ws_server.h"
#include "platform/cache_directory.h"
#include "platform/confinement.h"
#include "platform/executable_path.h"
#include "platform/main_loop.h"
#include "platform/platform_name.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace kelp::bridge {

namespace {

constexpr const char* kScratchPrefix = "scratch-";

// Reads standard input to its end; the launcher closing it is our one stop
// signal. A launcher may hand us a non-blocking descriptor, whose "no data
// yet" is no end at all: wait for it to become readable instead. Only the end
// of input or a real read error stops the bridge.
void watchStandardInput() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n == 0) {
      // Said once, so that a bridge started with "&" or "< /dev/null", which
      // ends at once, tells why.
      std::fputs("[bridge] standard input closed; stopping\n", stderr);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::fputs("[bridge] standard input cannot be read; stopping\n", stderr);
      break;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  platform::quitMainLoop();
}

// Where the catalogue cache lives, or empty when the folder is one we must
// not trust (someone else's, open to others, a link): then no cache at all.
// The folder is opened once here, so later renames cannot move it under us.
std::string cacheFilePath() {
  const std::string dir = platform::openCacheDirectory(platform::cacheDirectory());
  return dir.empty() ? std::string() : dir + kCacheFileName;
}

// Where the plug-ins of this bridge keep their home: "scratch-<pid>" in the
// cache folder (ours alone, checked), else a fresh name under /tmp. Folders
// that brokers which died before removing theirs left behind go first.
std::string scratchFolder() {
  const std::string cache = platform::cacheDirectory();
  if (!platform::cacheDirectoryUsable(cache)) return "/tmp/kelp-bridge-scratch-" + randomHex(8);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cache, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + std::strlen(kScratchPrefix), &end, 10);
    if (pid > 0 && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      platform::removeScratchFolder(entry.path().string());
  }
  std::string dir = cache;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + kScratchPrefix + std::to_string(::getpid());
}

// Hosts and scan children live in namespaces of their own where the system
// allows it (see platform::confineChildren). An X display reached over TCP
// (ssh's forwarding) would be out of reach from a network namespace, so then
// the children keep the network. Xlib looks for its cookie in the home,
// which is no longer the user's: it is pointed at the real one.
std::shared_ptr<const platform::Confinement> confineChildren(const std::string& folder) {
  platform::ConfinementRequest request;
  request.folder = folder;
  request.capBytes = kScratchBytes;
  const char* display = std::getenv("DISPLAY");
  request.isolateNetwork = display == nullptr || display[0] == '\0' || display[0] == ':' || display[0] == '/' ||
                           std::strncmp(display, "unix:", 5) == 0;
  const char* home = std::getenv("HOME");
  if (std::getenv("XAUTHORITY") == nullptr && home != nullptr && home[0] == '/')
    request.environment.emplace_back("XAUTHORITY", std::string(home) + "/.Xauthority");
  std::string note;
  auto confinement = platform::confineChildren(request, note);
  // Said only when plug-ins get less than namespaces give them.
  if (!confinement || !platform::confinedByNamespaces(*confinement) ||
      (request.isolateNetwork && confinement->networkNamespace < 0))
    std::fprintf(stderr, "[bridge] %s\n", note.c_str());
  return confinement;
}

}  // namespace

int runBroker(const BrokerOptions& given) {
  BrokerOptions options = given;
  if (options.token.empty()) options.token = randomHex(32);
  if (options.executable.empty()) options.executable = platform::executablePath();

  // Shared by every session and command thread, so it stays valid for
  // whichever of them finishes last, even after this function has returned.
  const std::string scratch = scratchFolder();
  auto broker = std::make_shared<Broker>(options, cacheFilePath(), confineChildren(scratch));
  broker->loadCache();

  auto server = std::make_unique<WsServer>(options.origins, kSubprotocol, kMaxMessageBytes);
  std::string error;
  const std::int32_t port = server->listen(options.port, error);
  if (port < 0) {
    std::fprintf(stderr, "[bridge] %s\n", error.c_str());
    std::fputs((toJsonText({{"event", "error"}, {"error", error}}) + "\n").c_str(), stdout);
    std::fflush(stdout);
    platform::removeScratchFolder(scratch);
    return 2;
  }
  server->start([broker](std::shared_ptr<WsConnection> connection) { runSession(broker, std::move(connection)); });

  if (options.announce) {
    const Json announcement{{"event", "listening"},      {"port", port},
                            {"token", options.token},    {"protocol", kBridgeProtocol},
                            {"version", kBridgeVersion}, {"platform", platform::kPlatformName}};
    std::fputs((toJsonText(announcement) + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "[bridge] KELP Plugin Bridge %s listening on 127.0.0.1:%d\n", kBridgeVersion,
               static_cast<int>(port));

  std::thread(watchStandardInput).detach();
  platform::runMainLoop();

  server->stop();
  server.reset();
  // Children stop now, whoever still holds the Broker; sessions that are
  // still running keep the rest alive until the process exits.
  broker->shutDown();
  broker.reset();
  platform::removeScratchFolder(scratch);
  return 0;
}

}  // namespace kelp::bridge
