/*
 * Sends a header and a 3 MiB body through a socket pair while a second thread collects what comes
 * out, then compares the whole stream byte for byte.
 */
#include "net/send_all_gather.h"

#include "net/socket_io.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <vector>

namespace kelp::bridge::test {
namespace {

TEST(SendAllGather, KeepsBothPartsInOrderAcrossPartialWrites) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::vector<std::uint8_t> head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<std::uint8_t> body(3 << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t block[1000];  // small reads keep the writer's sends short
    long n;
    while ((n = recvSome(fds[1], block, sizeof block)) > 0) got.insert(got.end(), block, block + n);
  });
  EXPECT_TRUE(sendAllGather(fds[0], head.data(), head.size(), body.data(), body.size()));
  // A null second part of length 0 is stepped over once the head is out.
  EXPECT_TRUE(sendAllGather(fds[0], head.data(), head.size(), nullptr, 0));
  ::shutdown(fds[0], SHUT_WR);
  // The reader's loop ends only on the shutdown above; after the join, got can be read without a
  // lock.
  reader.join();
  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), body.begin(), body.end());
  expected.insert(expected.end(), head.begin(), head.end());
  EXPECT_EQ(got, expected);
  closeSocket(fds[0]);
  closeSocket(fds[1]);
}

}  // namespace
}  // namespace kelp::bridge::test
