// web_access.cc -- the HTTP API's server: TLS context, basic auth in front of
// every route, and the check of where it listens.
#include "agent/web/web_access.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "agent/web/basic_auth.h"
#include "agent/web/handshake_deadline.h"
#include "agent/web/tls_context.h"

namespace vostrel::agent {
namespace {

// Builds the HTTP or HTTPS server that the API's routes are added to afterwards, and collects
// warnings for the caller to log. The overload of makeApiTransport that takes a path loads the
// configuration and passes it to the other one, which picks the server type, has the TLS context
// filled in, puts the credential check ahead of routing if there are users, and finally compares
// the host with what is configured. A bad configuration ends in WebConfigError, whereas an exposed
// address merely adds a warning.
void requireCredentials(httplib::Server& server, const std::shared_ptr<const BasicAuth>& auth) {
  // Before routing, so that no path (JSON, /metrics, the dashboard, a 404)
  // answers anything else without credentials.
  server.set_pre_routing_handler(
      [auth](const httplib::Request& request, httplib::Response& response) {
        if (auth->allows(request.get_header_value("Authorization"))) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 401;
        response.set_header("WWW-Authenticate", "Basic realm=\"vostrel\"");
        response.set_content("unauthorized\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      });
}

}  // namespace

ApiTransport::ApiTransport() = default;
ApiTransport::~ApiTransport() = default;
ApiTransport::ApiTransport(ApiTransport&&) noexcept = default;
ApiTransport& ApiTransport::operator=(ApiTransport&&) noexcept = default;

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string exposureWarning(const std::string& host, const WebConfig& config) {
  if (isLoopbackHost(host)) return {};
  std::string missing;
  if (!config.tls) missing = "TLS";
  if (config.users.empty()) missing += missing.empty() ? "basic auth" : " and basic auth";
  if (missing.empty()) return {};
  return "the HTTP API listens on " + host + ", beyond loopback, without " + missing +
         ": whoever reaches the port reads the figures; name a web configuration file "
         "(--web.config.file or web_config_file) with tls_server_config and basic_auth_users";
}

ApiTransport makeApiTransport(const WebConfig& config, const std::string& host) {
  ApiTransport transport;
  // A client that goes away while the server writes must not end the agent
  // with SIGPIPE (OpenSSL's socket writes do not pass MSG_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);
  if (config.tls) {
    std::string why;
    // The constructor runs this callback before it returns, so the captured references do not
    // outlive the locals. A false answer makes is_valid() false, and why then holds the reason.
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      if (!configureTls(ctx, *config.tls, &why, &transport.warnings)) return false;
      limitHandshakes(&ctx, std::chrono::milliseconds(kHandshakeLimitMs));
      return true;
    });
    if (!server->is_valid()) {
      throw WebConfigError(why.empty() ? "cannot make a TLS context" : why);
    }
    transport.server = std::move(server);
    transport.scheme = "https";
  } else {
    transport.server = std::make_unique<httplib::Server>();
  }
  if (!config.users.empty()) {
    requireCredentials(*transport.server, std::make_shared<BasicAuth>(config.users));
  }
  if (auto warning = exposureWarning(host, config); !warning.empty()) {
    transport.warnings.push_back(warning);
  }
  return transport;
}

ApiTransport makeApiTransport(const std::string& webConfigPath, const std::string& host) {
  if (webConfigPath.empty()) return makeApiTransport(WebConfig{}, host);
  WebConfig config = loadWebConfig(webConfigPath);
  // Errors from loadWebConfig already start with the path, so the load stays outside this try;
  // otherwise the path would appear twice.
  try {
    return makeApiTransport(config, host);
  } catch (const WebConfigError& e) {
    throw WebConfigError(webConfigPath + ": " + e.what());
  }
}

}  // namespace vostrel::agent
