// local_endpoint_test.cc -- how listen and accepted sockets' local endpoints are read for the
// endpoint checks, for every address family a server may use.
#include "shim/local_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vostrel {
namespace {

// Binds sockets to several kinds of address and compares what readLocalEndpoint reports with known
// values, then does so for an accepted connection and for descriptors it must refuse. boundSocket
// leaves the port at 0 so that the kernel picks one, and portOf asks getsockname for it as a
// second source. Addresses are compared in network byte order, ports in host order.
int boundSocket(int family, const char* address) {
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return s;
}

int portOf(int s) {
  // sockaddr_storage has room for either family; ss_family then tells which structure holds the
  // port.
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

TEST(LocalEndpoint, AddressFamilies) {
  struct Case {
    int family;
    const char* bound;
    uint32_t address;  // as the endpoint checks compare it
  };
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (Case c :
       {Case{AF_INET, "127.0.0.1", loopback}, Case{AF_INET, "0.0.0.0", 0}, Case{AF_INET6, "::", 0},
        Case{AF_INET6, "::1", 0}, Case{AF_INET6, "::ffff:127.0.0.1", loopback}}) {
    SCOPED_TRACE(c.bound);
    int s = boundSocket(c.family, c.bound);
    LocalEndpoint endpoint{};
    ASSERT_TRUE(readLocalEndpoint(s, &endpoint));
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.port, portOf(s));
    // Without this, the comparison above would also pass if both sides were 0.
    EXPECT_GT(endpoint.port, 0);
    close(s);
  }
}

TEST(LocalEndpoint, AConnectionAcceptedOnADualStackSocketGivesItsIpv4Address) {
  // Relies on IPV6_V6ONLY being off, the usual Linux default; with it on, the IPv4 connect below
  // would be refused.
  int listener = boundSocket(AF_INET6, "::");
  ASSERT_EQ(listen(listener, 4), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(portOf(listener)));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = accept(listener, nullptr, nullptr);
  LocalEndpoint endpoint{};
  ASSERT_TRUE(readLocalEndpoint(accepted, &endpoint));
  EXPECT_EQ(endpoint.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(endpoint.port, portOf(listener));
  for (int s : {accepted, client, listener}) close(s);
}

TEST(LocalEndpoint, OtherFamiliesAndBadDescriptorsNeverMatch) {
  int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The name starts after a zero byte left by the initialization, so no file is created that would
  // need removing.
  std::strcpy(a.sun_path + 1, "vostrel-endpoint-test");  // abstract name
  ASSERT_EQ(bind(unixSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  LocalEndpoint endpoint{};
  EXPECT_FALSE(readLocalEndpoint(unixSocket, &endpoint));
  close(unixSocket);
  // A system call on -1 would set EBADF, so a different value beforehand shows whether errno was
  // restored.
  errno = EINTR;
  EXPECT_FALSE(readLocalEndpoint(-1, &endpoint));
  EXPECT_EQ(errno, EINTR) << "errno preserved";
}

}  // namespace
}  // namespace vostrel
