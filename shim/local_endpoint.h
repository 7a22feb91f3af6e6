// local_endpoint.h -- the local (address, port) of a socket, as the endpoint checks compare it.
//
// AF_INET: the IPv4 address exactly as stored (network byte order) and the port in host byte
// order. AF_INET6: an IPv4-mapped address gives that IPv4 address; any other IPv6 address is
// taken as the wildcard (0), so servers listening on [::] match their configured port. Other
// families (AF_UNIX, ...) never match. Thread-safe; no allocation.
#pragma once

#include <cstdint>

namespace vostrel {

struct LocalEndpoint {
  uint32_t address;  // network byte order; 0 for the wildcard
  int port;          // host byte order
};

// True and *endpoint filled when the socket's local endpoint could be read and belongs to a
// family that can match; errno is preserved.
bool readLocalEndpoint(int socket, LocalEndpoint* endpoint);

}  // namespace vostrel
