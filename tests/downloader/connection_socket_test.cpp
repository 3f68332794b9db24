#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix_only.h"

namespace {

// The receive buffer the kernel gave a socket (twice what was asked, as it counts).
int receive_buffer(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size);
  return bytes;
}

long kernel_value(const char* path) {
  long value = 0;
  if (FILE* file = std::fopen(path, "r")) {
    if (std::fscanf(file, "%ld", &value) != 1) value = 0;
    std::fclose(file);
  }
  return value;
}

TEST(ConnectionSocket, AConnectionThatLeavesTheMachineGetsALargeReceiveBuffer) {
  const bool allowed = kernel_value("/proc/sys/net/core/rmem_max") >= (4L << 20);
  const struct {
    int family;
    const char* address;
    bool leaves;
  } rows[] = {
      {AF_INET, "127.0.0.1", false},         {AF_INET, "127.8.9.10", false},
      {AF_INET, "10.251.0.2", true},         {AF_INET6, "::1", false},
      {AF_INET6, "::ffff:127.0.0.1", false}, {AF_INET6, "2001:db8::1", true},
      {AF_INET6, "::ffff:10.0.0.1", true},
  };
  for (const auto& row : rows) {
    sockaddr_storage address = {};
    socklen_t length = 0;
    if (row.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, row.address, &in->sin_addr), 1);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, row.address, &in6->sin6_addr), 1);
      length = sizeof(sockaddr_in6);
    }
    const int fd = sd::open_connection_socket(row.family, SOCK_STREAM, 0, &address, length);
    ASSERT_GE(fd, 0) << row.address;
    // What a socket of the kernel's own gets.
    const int own = socket(row.family, SOCK_STREAM, 0);
    const int plain = receive_buffer(own);
    close(own);
    const int expected = row.leaves && allowed ? 2 * (4 << 20) : plain;
    EXPECT_EQ(receive_buffer(fd), expected) << row.address;
    close(fd);
  }
}

}  // namespace
