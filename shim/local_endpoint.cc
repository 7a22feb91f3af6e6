// local_endpoint.cc -- reads a socket's local endpoint for the listen and accept hooks.
#include "shim/local_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "shim/reentry_guard.h"

namespace vostrel {

// Asks the kernel for the socket's bound name in a buffer that fits either family and converts it,
// writing *endpoint only on the paths that return true.
bool readLocalEndpoint(int socket, LocalEndpoint* endpoint) {
  ErrnoKeeper keepErrno;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    // Copied rather than read through a cast pointer, which would break the aliasing rules.
    std::memcpy(&v4, &storage, sizeof v4);
    endpoint->address = v4.sin_addr.s_addr;
    endpoint->port = ntohs(v4.sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof v6);
    uint32_t mapped = 0;
    // Bytes 12 to 15 hold the IPv4 part already in network order, so no swap is needed.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) std::memcpy(&mapped, &v6.sin6_addr.s6_addr[12], 4);
    endpoint->address = mapped;
    endpoint->port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

}  // namespace vostrel
