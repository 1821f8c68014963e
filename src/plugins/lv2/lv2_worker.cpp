/*
 * Moves a plug-in's work off the audio thread and brings its answers back through two byte rings.
 * scheduleWork() copies a request into the first ring and releases a semaphore. loop() wakes,
 * waits until no Quiet is alive and runs the plug-in's work(), whose respond() calls fill the
 * second ring for deliverResponses() to drain. The counters requested_ and worked_ tell waitIdle()
 * when the backlog is done.
 */
#include "plugins/lv2/lv2_worker.h"

#include <bit>
#include <chrono>
#include <cstring>

namespace kelp::bridge {

// --- ring ---

Lv2MessageRing::Lv2MessageRing(uint32_t capacity) : capacity_(std::bit_ceil(capacity)), bytes_(capacity_) {}

void Lv2MessageRing::copyIn(uint64_t at, const void* data, uint32_t size) {
  // The mask acts as a remainder because the capacity is a power of two. A piece that passes the
  // end continues at index 0: with 65536 bytes, 4 bytes at position 65534 fill 65534 and 65535,
  // then 0 and 1.
  const uint32_t start = static_cast<uint32_t>(at & (capacity_ - 1));
  const uint32_t first = std::min(size, capacity_ - start);
  std::memcpy(bytes_.data() + start, data, first);
  std::memcpy(bytes_.data(), static_cast<const uint8_t*>(data) + first, size - first);
}

void Lv2MessageRing::copyOut(uint64_t at, void* out, uint32_t size) const {
  const uint32_t start = static_cast<uint32_t>(at & (capacity_ - 1));
  const uint32_t first = std::min(size, capacity_ - start);
  std::memcpy(out, bytes_.data() + start, first);
  std::memcpy(static_cast<uint8_t*>(out) + first, bytes_.data(), size - first);
}

bool Lv2MessageRing::write(const void* data, uint32_t size) {
  const uint64_t w = written_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  // The size header takes room too: with 100 bytes free, a 96-byte message just fits and a 97-byte
  // one is refused.
  if (size > maxMessage() || uint64_t{size} + 4 > capacity_ - (w - r)) return false;
  copyIn(w, &size, 4);
  copyIn(w + 4, data, size);
  // One store covers header and body, so the reader never finds a size whose bytes are still
  // missing.
  written_.store(w + 4 + size, std::memory_order_release);
  return true;
}

bool Lv2MessageRing::read(void* out, uint32_t& size) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = written_.load(std::memory_order_acquire);
  if (w == r) return false;
  copyOut(r, &size, 4);
  copyOut(r + 4, out, size);
  read_.store(r + 4 + size, std::memory_order_release);
  return true;
}

// --- worker ---

Lv2Worker::Lv2Worker() : request_(kRingBytes), response_(kRingBytes) {
  schedule_.handle = this;
  schedule_.schedule_work = &Lv2Worker::scheduleWork;
}

void Lv2Worker::attach(const LV2_Worker_Interface* iface, LV2_Handle handle) {
  if (!iface || !iface->work || thread_.joinable()) return;
  // Set before the thread starts, which then reads them; no request can come
  // in between, as this runs before the plug-in's first block.
  handle_ = handle;
  iface_ = iface;
  thread_ = std::thread([this]() { loop(); });
}

Lv2Worker::~Lv2Worker() {
  if (!thread_.joinable()) return;
  // Queued requests get up to five seconds. After that loop() sees stopping_ before it takes
  // another, but join() still waits for a work() call under way, however long it lasts.
  waitIdle(5000);
  stopping_.store(true);
  pending_.release();
  thread_.join();
}

LV2_Worker_Status Lv2Worker::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<Lv2Worker*>(handle);
  if (!self->iface_ || !self->iface_->work) return LV2_WORKER_ERR_UNKNOWN;
  if (!self->requests_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
  // Counted before the worker is woken, so worked_ cannot get ahead of requested_.
  self->requested_.fetch_add(1);
  self->pending_.release();
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Lv2Worker::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto* self = static_cast<Lv2Worker*>(handle);
  return self->responses_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Worker::loop() {
  for (;;) {
    pending_.acquire();
    if (stopping_.load()) return;
    {
      std::unique_lock<std::mutex> lock(gateLock_);
      // The request stays in its ring during this wait. Testing quiet_ and setting busy_ under one
      // lock leaves no gap for a Quiet to slip into.
      gate_.wait(lock, [this]() { return quiet_ == 0; });
      busy_ = true;
    }
    uint32_t size = 0;
    if (requests_.read(request_.data(), size)) iface_->work(handle_, &Lv2Worker::respond, this, size, request_.data());
    {
      std::lock_guard<std::mutex> lock(gateLock_);
      busy_ = false;
    }
    gate_.notify_all();
    {
      // Without this lock, waitIdle() could test the counts, miss the change and sleep through the
      // notification.
      std::lock_guard<std::mutex> lock(idleLock_);
      worked_.fetch_add(1);
    }
    idle_.notify_all();
  }
}

void Lv2Worker::deliverResponses() {
  if (!iface_ || !iface_->work_response) return;
  uint32_t size = 0;
  while (responses_.read(response_.data(), size)) iface_->work_response(handle_, size, response_.data());
}

void Lv2Worker::endRun() {
  if (iface_ && iface_->end_run) iface_->end_run(handle_);
}

Lv2Worker::Quiet::Quiet(Lv2Worker& worker) : worker_(worker) {
  std::unique_lock<std::mutex> lock(worker_.gateLock_);
  // Raised before the wait, so the worker cannot begin another work() ahead of this thread.
  ++worker_.quiet_;
  worker_.gate_.wait(lock, [this]() { return !worker_.busy_; });
}

Lv2Worker::Quiet::~Quiet() {
  {
    std::lock_guard<std::mutex> lock(worker_.gateLock_);
    --worker_.quiet_;
  }
  worker_.gate_.notify_all();
}

bool Lv2Worker::waitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(idleLock_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this]() { return worked_.load() == requested_.load(); });
}

}  // namespace kelp::bridge
