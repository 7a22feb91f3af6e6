// listen_address.h -- an ADDRESS:PORT setting (the daemon's --listen, the configuration's
// listen) split into its parts.
#pragma once

#include <string>

namespace vostrel::agent {

// "ADDRESS:PORT" (an IPv6 address in brackets) into its parts; false when
// malformed.
bool splitListen(const std::string& text, std::string& host, int& port);

}  // namespace vostrel::agent
