#include "broker/scan_child.h"

#include "formats/pipe_framing.h"
#include "platform/child_process.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelp::bridge {

std::optional<Json> runOnce(const std::vector<std::string>& argv, std::int32_t timeoutMs,
                            std::string& error, const std::function<void(platform::Child*)>& track) {
  std::unique_ptr<platform::Child> child = platform::spawn(argv, error);
  if (!child) return std::nullopt;
  if (track) track(child.get());

  std::mutex mutex;  // guards done
  std::condition_variable doneChanged;
  bool done = false;
  std::optional<Json> result;  // written by the reader before done, read after join

  std::thread reader([&] {
    PipeReader pipe;
    std::vector<std::uint8_t> chunk(65536);
    bool have = false;
    while (!have) {
      const std::uint64_t n = child->read(chunk.data(), chunk.size());
      if (n == 0) break;
      pipe.feed(chunk.data(), static_cast<std::size_t>(n));
      std::string framingError;  // a damaged stream simply never reports
      if (auto message = pipe.next(framingError)) {
        have = true;
        const auto& payload = message->second;
        Json parsed;
        std::string parseError;
        if (parseJsonText(std::string(payload.begin(), payload.end()), parsed, parseError))
          result = std::move(parsed);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
  });

  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!doneChanged.wait_until(lock, deadline, [&] { return done; })) error = "timed out";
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
