#include "platform/protocol_stdio.h"

#include "platform/fd_io.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::bridge::platform {

std::uint64_t Stdio::read(void* buffer, std::size_t capacity) const { return readSome(readFd, buffer, capacity); }

bool Stdio::write(const void* bytes, std::size_t n) const { return writeAll(writeFd, bytes, n); }

std::int64_t Stdio::tryWrite(const void* head, std::size_t headSize, const void* body, std::size_t bodySize) const {
  return writeSomeNow(writeFd, head, headSize, body, bodySize);
}

void Stdio::awaitRoom(int timeoutMs) const { awaitWritable(writeFd, timeoutMs); }

Stdio claimProtocolStdio() {
  std::signal(SIGPIPE, SIG_IGN);
  Stdio io;
  // F_DUPFD_CLOEXEC marks the copies atomically: a plug-in thread starting a
  // process of its own never inherits the protocol pipe.
  io.readFd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  io.writeFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // Only a pipe or socket: the flag belongs to what the descriptor shares
  // with whoever opened it, and a terminal or file a person gave us is
  // theirs. Those take every write without holding it up for long anyway.
  struct stat out {};
  if (io.writeFd >= 0 && ::fstat(io.writeFd, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) {
    const int flags = ::fcntl(io.writeFd, F_GETFL);
    if (flags >= 0) ::fcntl(io.writeFd, F_SETFL, flags | O_NONBLOCK);
  }
  ::dup2(2, 1);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    if (devNull == 0) {
      ::fcntl(0, F_SETFD, 0);  // our 0 was closed; keep it open across exec
    } else {
      ::dup2(devNull, 0);
      ::close(devNull);
    }
  }
  return io;
}

}  // namespace kelp::bridge::platform
