// The broker's resident size under clients that send it large messages,
// next to its idle size measured in the same run: 63 connections without the
// token each starting a 32 MiB first message (during and after), and
// clients past the hello sending 32 MiB down to 6 MiB messages (after).
#include "formats/audio_frame.h"
#include "formats/protocol.h"
#include "net/frame_codec.h"
#include "../tests/proc_status.h"
#include "../tests/test_process.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelp::bridge;
using kelp::bridge::testing::residentKiB;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://localhost:5173";
// Goes to the broker through its environment and back to it in the hello text, so both uses must
// stay the same string.
constexpr const char* kToken = "bench-token-0123456789";

// Sends the whole range, blocking while the socket buffer is full. False means the connection
// failed part way, and some bytes may already have gone out.
bool sendAllOf(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a connection the broker has closed into an error return;
    // without it SIGPIPE would end the benchmark.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool sendAllOf(int fd, const Bytes& b) { return sendAllOf(fd, b.data(), b.size()); }

// Reads until the text holds marker, the stream ends or 10 s pass.
std::string readUntil(int fd, const std::string& marker) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char block[4096];
  // The search covers all the text so far, so a marker split across two reads is still found.
  while (got.find(marker) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in poll for only the time left keeps a silent peer from holding recv past the
    // deadline.
    if (::poll(&p, 1, testing::millisecondsUntil(deadline)) <= 0) break;
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) break;
    got.append(block, static_cast<std::size_t>(n));
  }
  // A timeout or a closed stream also ends here with partial text, so callers must look for what
  // they expected.
  return got;
}

// A socket past the upgrade, or -1.
int upgraded(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                           std::string(kSubprotocol) + "\r\nOrigin: " + kOrigin + "\r\n\r\n";
  // rfind with position 0 matches only at the very start, so any reply other than a 101 status
  // line counts as a failed upgrade.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAllOf(fd, head.data(), head.size()) ||
      readUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// WebSocket requires client frames to be masked; a constant key is enough, since only the size of
// the traffic matters here.
Bytes maskedFrame(Opcode op, const Bytes& payload) {
  return encodeFrame(op, payload.data(), payload.size(), true, 0x11223344);
}

// One broker process for the length of a scope. Each iteration makes its own, so memory kept from
// an earlier iteration cannot raise the idle figure.
struct Broker {
  Broker() : dir(tempFolder()), process({KELP_BRIDGE_EXE, "--dev", "--scan-paths-only"}, options(dir)) {
    std::string line;
    testing::readUntil(
        process.out(), line, [](const std::string& b) { return b.find('\n') != std::string::npos; },
        std::chrono::seconds(10));
    std::smatch m;
    // Without a port in the first output, port keeps its -1.
    if (std::regex_search(line, m, std::regex(R"re("port":([0-9]+))re"))) port = std::stoi(m[1]);
  }
  ~Broker() {
    // Stdin is closed before the wait, and the folder is removed only once the process that was
    // given it has ended.
    process.closeStdin();
    process.wait();
    std::filesystem::remove_all(dir);
  }
  static std::string tempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-memory-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl itself, hence the writable string;
    // failure gives an empty path.
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  static testing::SpawnOptions options(const std::string& dir) {
    testing::SpawnOptions o;
    o.err = testing::Stream::Pipe;  // a line or two, never read
    o.env = {{"KELP_BRIDGE_CACHE_DIR", dir}, {"KELP_BRIDGE_TOKEN", kToken}};
    return o;
  }
  // Must stay declared before process: members are initialised in declaration order, and process
  // is built from options(dir).
  std::string dir;
  testing::TestProcess process;
  int port = -1;
};

// 63 unknown clients, each announcing a 32 MiB binary first message and
// sending its payload for as long as the broker takes it.
void BM_UnknownClientsHugeFirstMessages(benchmark::State& state) {
  // Overwritten in each iteration, so the counters show the last one, not a mean.
  double during = 0, after = 0, idleMiB = 0;
  for (auto _ : state) {
    Broker broker;
    if (broker.port <= 0) {
      state.SkipWithError("the broker did not start");
      break;
    }
    const pid_t pid = broker.process.pid();
    const long idle = residentKiB(pid);
    std::vector<int> fds;
    for (int i = 0; i < 63; ++i) fds.push_back(upgraded(broker.port));
    if (std::count(fds.begin(), fds.end(), -1) != 0) state.SkipWithError("an upgrade failed");
    std::atomic<int> running{static_cast<int>(fds.size())};
    std::vector<std::thread> senders;
    // All senders share this 1 MiB block; 63 separate 32 MiB payloads would take 2016 MiB in the
    // benchmark itself. It must outlive the threads, which are joined below.
    const Bytes chunk(1 << 20, 0x5A);
    for (const int fd : fds) {
      senders.emplace_back([&, fd] {
        // Only the header carries the mask key; the payload follows as raw chunks. Unmasking
        // merely changes the values, as 0x5A with a key byte of 0x11 becomes 0x4B.
        if (sendAllOf(fd, encodeFrameHeader(Opcode::Binary, kMaxMessageBytes, true, 0x11223344))) {
          for (std::uint64_t sent = 0; sent < kMaxMessageBytes && sendAllOf(fd, chunk); sent += chunk.size()) {}
        }
        // Reached whether the payload went out whole or the broker hung up, so the sampling loop
        // below ends either way.
        running.fetch_sub(1);
      });
    }
    long peak = idle;
    while (running.load() > 0) {
      // Sampled about every 2 ms, so a shorter spike can be missed.
      peak = std::max(peak, residentKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& s : senders) s.join();
    for (const int fd : fds) ::close(fd);
    // Catches growth since the last sample, as the loop stops without another reading once the
    // final sender is done.
    peak = std::max(peak, residentKiB(pid));
    // A ratio of resident sizes: 8192 KiB idle and a 12288 KiB peak give 1.5.
    during = static_cast<double>(peak) / static_cast<double>(idle);
    after = static_cast<double>(residentKiB(pid)) / static_cast<double>(idle);
    idleMiB = static_cast<double>(idle) / 1024.0;
  }
  state.counters["idle_MiB"] = idleMiB;
  state.counters["during_vs_idle"] = during;
  state.counters["after_vs_idle"] = after;
}
BENCHMARK(BM_UnknownClientsHugeFirstMessages)->Iterations(3)->Unit(benchmark::kMillisecond);

// Four clients past the hello each send 32, 20, 12 and 6 MiB audio frames for
// an instance nobody owns (each answered with a failure frame); then they go
// quiet and the broker's size is taken once it has settled (at most 5 s).
void BM_KnownClientsLargeMessages(benchmark::State& state) {
  double after = 0;
  for (auto _ : state) {
    Broker broker;
    const pid_t pid = broker.process.pid();
    const long idle = residentKiB(pid);
    std::vector<int> fds;
    const std::string hello =
        R"({"type":"hello","protocol":)" + std::to_string(kBridgeProtocol) + R"(,"token":")" + kToken + "\"}";
    for (int i = 0; i < 4; ++i) {
      const int fd = upgraded(broker.port);
      if (fd < 0 || !sendAllOf(fd, maskedFrame(Opcode::Text, Bytes(hello.begin(), hello.end()))) ||
          readUntil(fd, "\"ok\":true").find("\"ok\":true") == std::string::npos) {
        state.SkipWithError("a hello failed");
        break;
      }
      fds.push_back(fd);
    }
    for (const std::size_t mib : {32, 20, 12, 6}) {
      AudioFrame block;
      block.instanceId = 99;
      Bytes payload = encodeFrame(block);
      // The encoded empty block supplies a valid start, and filler brings the message to full
      // size: 6 << 20 is 6291456 bytes.
      payload.resize(mib << 20, 0x33);
      const Bytes frame = maskedFrame(Opcode::Binary, payload);
      // All four clients send before any answer is read, so the broker can have several large
      // messages in hand.
      for (const int fd : fds) sendAllOf(fd, frame);
      // The failure frame: a 40-byte binary message with its 2-byte header.
      for (const int fd : fds) {
        std::uint8_t answer[42];
        std::size_t got = 0;
        // recv may return part of an answer; all 42 bytes must be taken, or the next size's read
        // would begin inside this one.
        while (got < sizeof answer) {
          const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    long now = residentKiB(pid);
    // No real size equals -1, so at least one 100 ms wait takes place; two equal readings in a row
    // then count as settled.
    long last = -1;
    while (now != last && Clock::now() < deadline) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = residentKiB(pid);
    }
    // Taken while the four connections are still open, so it includes whatever the broker keeps
    // for quiet clients.
    after = static_cast<double>(now) / static_cast<double>(idle);
    for (const int fd : fds) ::close(fd);
  }
  state.counters["after_vs_idle"] = after;
}
// The count is fixed because each iteration starts a process and moves 280 MiB (four clients, 70
// MiB each).
BENCHMARK(BM_KnownClientsLargeMessages)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
