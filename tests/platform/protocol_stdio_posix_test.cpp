/*
 * Checks that claimProtocolStdio() keeps a child's protocol pipes to itself: direct reads of
 * descriptor 0 find end of file, and stray prints land on standard error. The forked child claims
 * the streams, misuses the standard ones, then answers one request; the parent plays the other
 * side and compares what each pipe delivered.
 */
#include "platform/protocol_stdio.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

// Reads until end of file, which comes once the last copy of the write end is closed. That is why
// the parent closes its own write ends before it calls this.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs a child mode's first steps in a forked copy of this process whose
// standard streams are pipes, the way the broker starts its children.
TEST(ProtocolStdio, ProtocolKeepsThePipesAndStrayOutputGoesToStderr) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must not keep in[1], or its own copy would hold the request pipe open and the
    // final read would wait without end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);

    const Stdio io = claimProtocolStdio();
    const char stray[] = "stray print\n";
    [[maybe_unused]] ssize_t w = ::write(1, stray, sizeof stray - 1);
    std::printf("printf too\n");
    std::fflush(stdout);
    char c;
    // Must give 0: a direct read may not swallow the first byte of the request.
    const ssize_t direct = ::read(0, &c, 1);
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    const bool cloexec = (::fcntl(io.readFd, F_GETFD) & FD_CLOEXEC) && (::fcntl(io.writeFd, F_GETFD) & FD_CLOEXEC);

    char request[64] = {};
    std::uint64_t got = 0;
    while (got < 4) {
      // A read may return fewer bytes than asked for, so the loop gathers all 4; 0 means the pipe
      // ended early. The zeroed buffer leaves the text terminated for the %s below.
      const std::uint64_t n = io.read(request + got, 4 - got);
      if (n == 0) break;
      got += n;
    }
    char reply[160];
    const int len = std::snprintf(reply, sizeof reply, "direct=%zd sigpipe=%s cloexec=%d request=%s", direct,
                                  sa.sa_handler == SIG_IGN ? "ignored" : "default", cloexec ? 1 : 0, request);
    // The child has no way to report a failed expectation, so the outcome of this write and of the
    // final read travels in the exit code.
    const bool ok = io.write(reply, static_cast<std::size_t>(len));
    std::uint64_t eof = io.read(request, sizeof request);  // the parent closes its end
    ::_exit(ok && eof == 0 ? 0 : 1);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_EQ(::write(in[1], "ping", 4), 4);
  ::close(in[1]);
  const std::string protocol = drain(out[0]);
  const std::string diagnostics = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(protocol, "direct=0 sigpipe=ignored cloexec=1 request=ping");
  EXPECT_EQ(diagnostics, "stray print\nprintf too\n");
}

}  // namespace
}  // namespace kelp::bridge::platform
