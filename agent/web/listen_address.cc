// listen_address.cc -- an ADDRESS:PORT setting split into its parts.
#include "agent/web/listen_address.h"

#include <charconv>

namespace vostrel::agent {

// Cuts at the last colon, so the colons inside a bracketed IPv6 address stay with the host:
// "[::1]:9100" gives "::1" and 9100. On a false answer host and port may already have been
// overwritten.
bool splitListen(const std::string& text, std::string& host, int& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string digits = text.substr(colon + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
         port >= 0 && port <= 65535;
}

}  // namespace vostrel::agent
