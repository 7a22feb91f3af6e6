// api_client.cc -- a small HTTP client over cpp-httplib.
#include "agent/cli/api_client.h"

#include <httplib.h>

#include "agent/export/http_api.h"

namespace vostrel::agent {

// Fetches JSON from an ADDRESS:PORT and puts the first failure met into words: a bad address, no
// connection, another transport error, a status other than 200, or a body that is not JSON. A
// success leaves `why` as it was.
std::optional<nlohmann::json> fetchJson(const std::string& listen, const std::string& path,
                                        int timeoutMs, std::string* why) {
  // Gives back nullopt, so a failing step can report and return in one statement.
  auto fail = [why](std::string what) {
    if (why) *why = std::move(what);
    return std::nullopt;
  };
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) return fail("not ADDRESS:PORT");
  httplib::Client client(host, port);
  client.set_connection_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
  // timeoutMs bounds only the connecting.
  client.set_read_timeout(5, 0);
  auto response = client.Get(path);
  if (!response) {
    if (response.error() == httplib::Error::Connection) return fail("cannot connect");
    return fail("the request failed (" + httplib::to_string(response.error()) + ")");
  }
  if (response->status != 200) {
    return fail("answered " + path + " with HTTP status " + std::to_string(response->status));
  }
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) return fail("answered, but not with JSON");
  return json;
}

}  // namespace vostrel::agent
