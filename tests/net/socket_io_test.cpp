#include "net/socket_io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp::bridge {
namespace {

TEST(SocketIo, SendAllContinuesPartialWritesAndFailsOnAClosedPeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Far more than the socket buffer, so send must return short counts.
  std::vector<std::uint8_t> data(4 << 20);
  // 31 is odd, so 256 successive bytes all differ, and a lost or repeated run shows up unless its
  // length is a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> got;
  // The reader has to run alongside the send: with nobody draining the socket, sendAll would block
  // for good.
  std::thread reader([&] {
    std::uint8_t block[8192];
    long n;
    while ((n = recvSome(fds[1], block, sizeof block)) > 0) got.insert(got.end(), block, block + n);
  });
  EXPECT_TRUE(sendAll(fds[0], data.data(), data.size()));
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got, data);

  // The peer is gone: no SIGPIPE (the test would die), just false.
  closeSocket(fds[1]);
  EXPECT_FALSE(sendAll(fds[0], data.data(), data.size()));
  closeSocket(fds[0]);
  closeSocket(kNoSocket);  // does nothing
}

}  // namespace
}  // namespace kelp::bridge
