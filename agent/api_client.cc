// api_client.cc -- a small HTTP client over cpp-httplib.
#include "agent/api_client.h"

#include <httplib.h>

#include "agent/http_api.h"

namespace vostrel::agent {

// Sends one GET and parses the body; a bad address, a failed request, a status other than 200 and
// malformed JSON all end in the same nullopt.
std::optional<nlohmann::json> fetchJson(const std::string& listen, const std::string& path,
                                        int timeoutMs) {
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) return std::nullopt;
  httplib::Client client(host, port);
  client.set_connection_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
  client.set_read_timeout(5, 0);
  auto response = client.Get(path);
  if (!response || response->status != 200) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, tested below.
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace vostrel::agent
