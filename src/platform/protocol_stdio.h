#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::bridge::platform {

// A child mode's protocol channel to the broker: private duplicates of the
// standard input and output the process was started with. Lives for the whole
// process; the descriptors are never closed.
//
// One thread reads; writes are serialised by the caller. Writes to a pipe
// or socket are non-blocking underneath, so that a writer may offer bytes
// without waiting (tryWrite).
struct Stdio {
  int readFd = -1;   // the original standard input (close-on-exec)
  int writeFd = -1;  // the original standard output (close-on-exec)

  // The reading thread; one read of up to capacity bytes, 0 at end of stream or error.
  std::uint64_t read(void* buffer, std::size_t capacity) const;
  // Writers serialised by the caller; true when all n bytes went out.
  bool write(const void* bytes, std::size_t n) const;
  // Writers serialised by the caller; never waits on a pipe. Writes what it
  // takes now of head and then body: the count written (0 when it is full),
  // or -1 when the broker has gone.
  std::int64_t tryWrite(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) const;
  // The writer, after tryWrite took nothing: returns once there is room,
  // once the broker has gone, or after timeoutMs.
  void awaitRoom(int timeoutMs) const;
};

// Called once, first thing, by each child mode on its main thread. Ignores
// SIGPIPE, keeps the inherited standard input and output for the protocol, then
// points descriptor 1 at standard error (nothing a plug-in prints can reach the
// pipe) and descriptor 0 at /dev/null (nothing else can eat protocol input).
Stdio claimProtocolStdio();

}  // namespace kelp::bridge::platform
