// web_access.h -- who may reach the HTTP API, and how: the HTTP server the
// API runs on, plain or with TLS and basic auth from a web configuration
// file, and the warning for an API reachable beyond loopback unprotected.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/web/web_config.h"

namespace httplib {
class Server;
}

namespace vostrel::agent {

struct ApiTransport {
  ApiTransport();
  ~ApiTransport();  // out of line: httplib::Server is incomplete here
  ApiTransport(ApiTransport&&) noexcept;
  ApiTransport& operator=(ApiTransport&&) noexcept;

  std::unique_ptr<httplib::Server> server;  // routes still to be added
  std::string scheme = "http";              // "https" with TLS
  std::vector<std::string> warnings;        // to be logged; no secrets in them
};

// A whole TLS handshake is bounded by this (plus one read timeout).
constexpr int kHandshakeLimitMs = 5000;

// The server for the web configuration file at `webConfigPath` (empty: plain
// HTTP for everyone), listening on `host`. Reads and checks the file, the
// certificate, key and client CA; throws WebConfigError naming the file and
// what is wrong. With users, every path answers 401 without their credentials.
ApiTransport makeApiTransport(const std::string& webConfigPath, const std::string& host);

// The same from an already parsed file.
ApiTransport makeApiTransport(const WebConfig& config, const std::string& host);

// 127.0.0.0/8, ::1, an IPv4-mapped loopback address, or "localhost".
bool isLoopbackHost(const std::string& host);

// What is missing for `host` to be reached safely: empty on loopback or with
// both TLS and users, otherwise the warning to log.
std::string exposureWarning(const std::string& host, const WebConfig& config);

}  // namespace vostrel::agent
