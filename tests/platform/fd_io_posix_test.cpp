/*
 * Checks writeAll and readSome over real pipes: a large transfer between two threads, then closed
 * or invalid descriptors, where failure must come back as false or 0.
 */
#include "platform/fd_io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

// A closed end becomes -1, so a test can close one early and the destructor won't close it again.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(FdIo, WriteAllContinuesPartialWritesUntilEverythingIsOut) {
  Pipe p;
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  std::string got;
  std::thread reader([&] {
    char buf[4000];  // small reads: the writer sees many partial writes
    while (std::uint64_t n = readSome(p.r, buf, sizeof buf)) got.append(buf, n);
  });
  EXPECT_TRUE(writeAll(p.w, data.data(), data.size()));
  // The reader stops only when readSome returns 0, so joining before this close would hang.
  p.closeWrite();
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(FdIo, FailuresAreReportedNotRaised) {
  // By default SIGPIPE would end the process before writeAll could return false.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.closeRead();
  EXPECT_FALSE(writeAll(p.w, "x", 1));  // broken pipe
  EXPECT_TRUE(writeAll(p.w, "x", 0));   // nothing to write is success
  EXPECT_FALSE(writeAll(-1, "x", 1));
  char buf[8];
  EXPECT_EQ(readSome(-1, buf, sizeof buf), 0u);

  Pipe q;
  q.closeWrite();
  EXPECT_EQ(readSome(q.r, buf, sizeof buf), 0u);  // end of stream
}

}  // namespace
}  // namespace kelp::bridge::platform
