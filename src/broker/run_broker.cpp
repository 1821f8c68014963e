#include "broker/run_broker.h"

#include "broker/broker.h"
#include "broker/cache_file.h"
#include "broker/session.h"
#include "formats/protocol.h"
#include "net/random_hex.h"
#include "net/ws_connection.h"
#include "net/ws_server.h"
#include "platform/cache_directory.h"
#include "platform/executable_path.h"
#include "platform/main_loop.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace kelp::bridge {

namespace {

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

}  // namespace

int runBroker(const BrokerOptions& given) {
  BrokerOptions options = given;
  if (options.token.empty()) options.token = randomHex(32);
  if (options.executable.empty()) options.executable = platform::executablePath();

  // Shared by every session and command thread, so it stays valid for
  // whichever of them finishes last, even after this function has returned.
  auto broker = std::make_shared<Broker>(options, cacheFilePath());
  broker->loadCache();

  auto server = std::make_unique<WsServer>(options.origins, kSubprotocol, kMaxMessageBytes);
  std::string error;
  const std::int32_t port = server->listen(options.port, error);
  if (port < 0) {
    std::fprintf(stderr, "[bridge] %s\n", error.c_str());
    std::fputs((toJsonText({{"event", "error"}, {"error", error}}) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 2;
  }
  server->start([broker](std::shared_ptr<WsConnection> connection) { runSession(broker, std::move(connection)); });

  if (options.announce) {
    const Json announcement{{"event", "listening"},      {"port", port},
                            {"token", options.token},    {"protocol", kBridgeProtocol},
                            {"version", kBridgeVersion}, {"platform", "linux"}};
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
  return 0;
}

}  // namespace kelp::bridge
