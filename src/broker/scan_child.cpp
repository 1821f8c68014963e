#include "broker/scan_child.h"

#include "formats/pipe_stream.h"
#include "formats/protocol.h"
#include "platform/child_process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelp::bridge {

namespace {
constexpr const char* kScanTimedOut = "timed out";
}  // namespace

const char* scanFailureCode(const std::string& error) {
  if (error == kScanTimedOut) return kCodeTimeout;
  if (error.starts_with("could not start the plugin host") || error == "could not create pipes") return kCodeHostFailed;
  return kCodePluginError;
}

std::optional<Json> runOnce(const std::vector<std::string>& argv, std::int32_t timeoutMs, std::string& error,
                            const std::function<void(platform::Child*)>& track,
                            const platform::Confinement* confinement) {
  std::unique_ptr<platform::Child> child = platform::spawn(argv, error, confinement);
  if (!child) return std::nullopt;
  if (track) track(child.get());

  std::mutex mutex;  // guards done
  std::condition_variable doneChanged;
  bool done = false;
  std::optional<Json> result;  // written by the reader before done, read after join

  std::thread reader([&] {
    // The first message of either kind is the report. A damaged stream never
    // reports; reading on to its end lets the child's own way out decide
    // between "crashed while loading" and "did not report".
    std::string framingError;
    const auto read = [&](std::uint8_t* buffer, std::size_t capacity) { return child->read(buffer, capacity); };
    const PipeEnd end = readPipe(
        read,
        [&](PipeMessage& message) {
          Json parsed;
          std::string parseError;
          if (parseJsonText(std::string(message.second.begin(), message.second.end()), parsed, parseError))
            result = std::move(parsed);
          return false;
        },
        framingError, OnDamage::ReadToEnd);
    // A first message that is not JSON is no report either: read on to the
    // end as for damage, or the kill below could reach a child that was
    // about to exit by itself and turn "did not report" into a crash.
    if (end == PipeEnd::Stopped && !result) {
      std::uint8_t sink[4096];
      while (read(sink, sizeof sink) != 0) {}
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
  });

  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!doneChanged.wait_until(lock, deadline, [&] { return done; })) error = kScanTimedOut;
  }
  // Killed even after it reported: nothing it does afterwards may matter.
  child->kill();
  if (track) track(nullptr);
  const std::int32_t status = child->wait();
  reader.join();

  if (!result && error.empty()) error = status < 0 ? "crashed while loading" : "did not report";
  return result;
}

}  // namespace kelp::bridge
