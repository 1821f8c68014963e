#pragma once

#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace kelp::bridge {

// A ring of whole messages (each a uint32 size, then its bytes) between one
// writer thread and one reader thread, sized once, never locked. The two
// positions count bytes written and read for the ring's life.
class Lv2MessageRing {
 public:
  explicit Lv2MessageRing(uint32_t capacity);  // rounded up to a power of two

  // False when the message does not fit in the free space now (nothing is
  // written). Writer thread.
  bool write(const void* data, uint32_t size);
  // The next message into out (which must hold maxMessage() bytes); its size,
  // or nothing when the ring is empty. Reader thread.
  bool read(void* out, uint32_t& size);
  uint32_t maxMessage() const { return capacity_ - 4; }

 private:
  void copyIn(uint64_t at, const void* data, uint32_t size);
  void copyOut(uint64_t at, void* out, uint32_t size) const;

  const uint32_t capacity_;
  std::vector<uint8_t> bytes_;
  std::atomic<uint64_t> written_{0};  // published by the writer after the bytes
  std::atomic<uint64_t> read_{0};     // published by the reader once the bytes are copied out
};

// The worker of one LV2 instance (worker:schedule): run() hands requests to a
// thread of the instance's own through a preallocated ring, the plug-in's
// work() runs there, and its responses wait in a second ring until the audio
// thread delivers them before the next run(). Nothing here allocates or locks
// on the audio side. Requests also come from the main thread (a state
// restore); the host's plug-in lock keeps that from ever overlapping run(),
// so each ring still has one writer at a time.
class Lv2Worker {
 public:
  static constexpr uint32_t kRingBytes = 1u << 16;

  // A worker that refuses work until attached: the schedule feature is
  // handed to instantiate(), before the plug-in's interface is known.
  Lv2Worker();
  // iface is the plug-in's worker:interface (may be null: every request is
  // then refused), handle its instance. Starts the thread. Main thread, once,
  // before the first run().
  void attach(const LV2_Worker_Interface* iface, LV2_Handle handle);
  // Waits for the work under way, then stops the thread; responses not yet
  // delivered are dropped.
  ~Lv2Worker();
  Lv2Worker(const Lv2Worker&) = delete;
  Lv2Worker& operator=(const Lv2Worker&) = delete;

  // The worker:schedule feature's data, for instantiate() and restore().
  LV2_Worker_Schedule* schedule() { return &schedule_; }

  // Calls work_response for every response waiting, then nothing more.
  // Audio thread, before run().
  void deliverResponses();
  // Calls end_run when the plug-in has one. Audio thread, after run().
  void endRun();

  // While a Quiet lives, the plug-in's work() is not running and does not
  // start: its construction waits for the work() under way, if any, to
  // return. The instance holds one around every call that must not overlap
  // work() (activate, deactivate, a state restore). Requests scheduled
  // meanwhile wait in their ring, and run once it is gone. Any thread but the
  // worker's; the audio thread waits only when it resets (a block's reset
  // flag), never on a plain block.
  class Quiet {
   public:
    explicit Quiet(Lv2Worker& worker);
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Lv2Worker& worker_;
  };

  // Waits until every request made so far has been worked on, at most
  // timeoutMs; false on time-out. Main thread (a restore that loads files
  // through the worker is then complete at the next block).
  bool waitIdle(int timeoutMs);

 private:
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
  void loop();

  const LV2_Worker_Interface* iface_ = nullptr;
  LV2_Handle handle_ = nullptr;
  LV2_Worker_Schedule schedule_;
  Lv2MessageRing requests_{kRingBytes};
  Lv2MessageRing responses_{kRingBytes};
  std::vector<uint8_t> request_;          // the worker thread's copy of one request
  std::vector<uint8_t> response_;         // the audio thread's copy of one response
  std::counting_semaphore<> pending_{0};  // one release per request, one for the stop
  std::atomic<bool> stopping_{false};
  std::mutex idleLock_;           // guards nothing but the wait on idle_
  std::condition_variable idle_;  // notified after each request is worked on
  // Duty: guards busy_ and quiet_, the hand-over between the worker thread
  // entering work() and a Quiet. Never held while work() runs.
  std::mutex gateLock_;
  std::condition_variable gate_;  // notified when busy_ falls or quiet_ ends
  bool busy_ = false;             // the worker thread is inside work()
  int quiet_ = 0;                 // Quiets alive (one at a time in practice)
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> worked_{0};
  std::thread thread_;
};

}  // namespace kelp::bridge
