// WebSocket transport against plain TCP on the same loopback, in the same run:
// the round trip of one 1064-byte binary message (a stereo 128-frame audio
// block) and the throughput of 2 MiB binary messages, each echoed by the
// server. Prints the ratios at the end. On a machine with idle cores the
// small round trip mostly measures where the scheduler puts the echo thread
// against the client; `taskset -c N net_bench` gives placement-free figures.
#include "net/send_all_gather.h"
#include "net/socket_io.h"
#include "net/ws_client.h"
#include "net/ws_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kelp::bridge;
using kelp::bridge::test::sendAllGather;

namespace {

const std::string kOrigin = "https://bench.example";
const std::string kProtocol = "kelp-plugin-bridge.v1";

// The plain TCP baseline: the same bytes as one message behind a 4-byte
// length, echoed whole once all of it has arrived, as a WebSocket server must
// (it cannot hand on a message before its last byte).
class TcpEcho {
 public:
  TcpEcho() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      return;  // no client: every round trip fails
    }
    thread_ = std::thread([this] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<std::uint8_t> message;
      std::uint32_t size = 0;
      while (readAll(fd, &size, sizeof size)) {
        message.resize(size);
        if (!readAll(fd, message.data(), size) || !sendAllGather(fd, &size, sizeof size, message.data(), size)) break;
      }
      ::close(fd);
    });
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      ::shutdown(listenFd_, SHUT_RDWR);  // ends the echo thread's accept
    }
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpEcho() {
    closeSocket(client_);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  bool roundTrip(const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
    auto size = static_cast<std::uint32_t>(out.size());
    if (!sendAllGather(client_, &size, sizeof size, out.data(), out.size())) return false;
    if (!readAll(client_, &size, sizeof size)) return false;
    in.resize(size);
    return readAll(client_, in.data(), size);
  }

 private:
  static bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const long n = recvSome(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int listenFd_ = -1;
  int client_ = -1;
  std::thread thread_;
};

class WsEcho {
 public:
  WsEcho() : server_({kOrigin}, kProtocol, 33554432) {
    std::string error;
    const int port = server_.listen(0, error);
    server_.start([](std::shared_ptr<WsConnection> c) {
      bool isBinary = false;
      std::vector<std::uint8_t> payload;
      while (c->receive(isBinary, payload)) c->sendBinary(payload);
    });
    if (!client_.connect(port, kOrigin, kProtocol, error)) std::fprintf(stderr, "connect: %s\n", error.c_str());
  }
  bool roundTrip(const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& in) {
    bool isBinary = false;
    return client_.sendBinary(out) && client_.receive(isBinary, in) && in.size() == out.size();
  }

 private:
  WsServer server_;
  WsClient client_;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

template <class Rig>
Rig& rig() {
  static Rig instance;  // one connection per kind for the whole run
  return instance;
}

template <class Rig>
void roundTrips(benchmark::State& state, std::size_t size) {
  const auto out = pattern(size);
  std::vector<std::uint8_t> in;
  for (auto _ : state) {
    if (!rig<Rig>().roundTrip(out, in)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
}

// Both transports in every iteration, in alternating order, so a busy machine
// slows both alike; the counter is the ratio of the two medians.
void pairedRatio(benchmark::State& state, std::size_t size) {
  using Clock = std::chrono::steady_clock;
  const auto out = pattern(size);
  std::vector<std::uint8_t> in;
  std::vector<double> tcp, ws;
  bool ok = true;
  const auto timed = [&](auto& r, std::vector<double>& into) {
    const auto t0 = Clock::now();
    ok = ok && r.roundTrip(out, in);
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (state.iterations() % 2 == 0) {
      timed(rig<TcpEcho>(), tcp);
      timed(rig<WsEcho>(), ws);
    } else {
      timed(rig<WsEcho>(), ws);
      timed(rig<TcpEcho>(), tcp);
    }
  }
  if (!ok) state.SkipWithError("echo failed");
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double t = median(tcp);
  const double w = median(ws);
  state.counters["tcp_us"] = t;
  state.counters["ws_us"] = w;
  state.counters["ws_over_tcp"] = t > 0 ? w / t : 0;
}

void BM_TcpRoundTrip1064(benchmark::State& s) { roundTrips<TcpEcho>(s, 1064); }
void BM_WsRoundTrip1064(benchmark::State& s) { roundTrips<WsEcho>(s, 1064); }
void BM_TcpThroughput2MiB(benchmark::State& s) { roundTrips<TcpEcho>(s, 2 << 20); }
void BM_WsThroughput2MiB(benchmark::State& s) { roundTrips<WsEcho>(s, 2 << 20); }
void BM_PairedRoundTrip1064(benchmark::State& s) { pairedRatio(s, 1064); }
void BM_PairedThroughput2MiB(benchmark::State& s) { pairedRatio(s, 2 << 20); }

BENCHMARK(BM_TcpRoundTrip1064)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_WsRoundTrip1064)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_TcpThroughput2MiB)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_WsThroughput2MiB)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PairedRoundTrip1064)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_PairedThroughput2MiB)->Iterations(300)->UseRealTime();

// Keeps the median times and the paired ratios for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians[name] = r.GetAdjustedRealTime();
      const auto c = r.counters.find("ws_over_tcp");
      if (r.run_type == Run::RT_Iteration && c != r.counters.end()) paired[name] = c->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> paired;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.medians;
  const auto ratio = [&m](const char* a, const char* b) {
    return m.count(a) && m.count(b) && m.at(b) > 0 ? m.at(a) / m.at(b) : 0.0;
  };
  const auto paired = [&reporter](const char* name) {
    return reporter.paired.count(name) ? reporter.paired.at(name) : 0.0;
  };
  // Round trip: WebSocket time over TCP time (target at most 1.25).
  // Throughput: WebSocket rate over TCP rate, i.e. TCP time over WebSocket time (target at least 0.7).
  std::printf("round trip 1064 B, WebSocket / TCP time: %.3f from the medians, %.3f paired (target <= 1.25)\n",
              ratio("BM_WsRoundTrip1064", "BM_TcpRoundTrip1064"), paired("BM_PairedRoundTrip1064"));
  const double p = paired("BM_PairedThroughput2MiB");
  std::printf("throughput 2 MiB, WebSocket / TCP rate: %.3f from the medians, %.3f paired (target >= 0.7)\n",
              ratio("BM_TcpThroughput2MiB", "BM_WsThroughput2MiB"), p > 0 ? 1.0 / p : 0.0);
  benchmark::Shutdown();
  return 0;
}
