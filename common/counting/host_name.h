// host_name.h -- a Host value or a site name taken apart into its name and its
// port, and the rules by which two ports agree.
//
// Shared by the walk over the configuration block and by the per-process index
// built from it, so both read a name the same way. Pure functions; no state.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/base/variant.h"

namespace vostrel::host_name {

inline unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool equalIgnoringCase(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) !=
        lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The name without its trailing dot (the root of the DNS tree: "alpha." and "alpha" are one
// host), and the port as a number.
inline constexpr int32_t kNoPort = -1;   // no port, or an empty one (":" alone): the default
inline constexpr int32_t kBadPort = -2;  // not a decimal number of at most 65535: matches nothing
inline constexpr int32_t kHighestPort = 65535;

struct HostName {
  const char* name;
  int nameLength;
  int32_t port;
};

inline int32_t portNumber(const char* text, int length) {
  if (length == 0) return kNoPort;
  int32_t value = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return kBadPort;
    value = value * 10 + static_cast<int32_t>(digit);
    if (value > kHighestPort) return kBadPort;
  }
  return value;
}

inline HostName splitHost(const char* text, int length) {
  if (length <= 0) return HostName{text, 0, kNoPort};
  // The name ends at the first colon, except in a bracketed IPv6 literal, which ends at its ']'.
  int nameEnd = length;
  if (text[0] == '[') {
    const void* bracket = std::memchr(text, ']', static_cast<size_t>(length));
    if (bracket != nullptr)
      nameEnd = static_cast<int>(static_cast<const char*>(bracket) - text) + 1;
  } else {
    const void* colon = std::memchr(text, ':', static_cast<size_t>(length));
    nameEnd = colon == nullptr ? length : static_cast<int>(static_cast<const char*>(colon) - text);
  }
  HostName parts{text, nameEnd, kNoPort};
  if (nameEnd < length) {
    parts.port = text[nameEnd] == ':' ? portNumber(text + nameEnd + 1, length - nameEnd - 1)
                                      : kBadPort;  // "[::1]x"
  }
  if (parts.nameLength > 0 && text[parts.nameLength - 1] == '.') --parts.nameLength;
  return parts;
}

// The port a name without one is taken to carry: 80, and for the module (which sees SSL
// requests as well) 443; the shim takes 443 too for a request on an SSL endpoint (samePort).
inline constexpr int32_t kDefaultPorts[] = {80, 443};
inline constexpr int kDefaultPortCount = kModule ? 2 : 1;

inline bool isDefaultPort(int32_t port) {
  for (int i = 0; i < kDefaultPortCount; ++i) {
    if (port == kDefaultPorts[i]) return true;
  }
  return false;
}

// HTTPS's port: on an SSL endpoint (`secure`) the shim also takes it for the default of a name
// without one, as the module always does.
inline constexpr int32_t kHttpsPort = 443;

// Ports are compared as numbers: "alpha:8" is not "alpha:80", nor "alpha:80" "alpha:8080".
inline bool samePort(int32_t hostPort, int32_t sitePort, bool secure = false) {
  if (hostPort == kBadPort || sitePort == kBadPort) return false;
  if (hostPort == kNoPort) return sitePort == kNoPort || isDefaultPort(sitePort);
  if (sitePort == kNoPort) return isDefaultPort(hostPort) || (secure && hostPort == kHttpsPort);
  return hostPort == sitePort;
}

}  // namespace vostrel::host_name
