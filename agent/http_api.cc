// http_api.cc -- routes of the agent's HTTP server (cpp-httplib).
#include "agent/http_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/api_json.h"
#include "agent/dashboard_assets.h"
#include "agent/metrics_text.h"

namespace vostrel::agent {
namespace {

// ?server=PID: nullopt when absent; false when malformed.
bool serverParameter(const httplib::Request& request, std::optional<int>& out) {
  // Cleared first, so an absent parameter leaves no filter.
  out.reset();
  if (!request.has_param("server")) return true;
  std::string text = request.get_param_value("server");
  int pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole value must be a positive number that fits an int: an empty value, "12x", "0" and
  // "99999999999" are all refused, and out stays empty.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return false;
  out = pid;
  return true;
}

}  // namespace

ApiServer::ApiServer(ApiTransport transport)
    : server_(transport.server ? std::move(transport.server)
                               : std::make_unique<httplib::Server>()) {
  // An empty snapshot stands in until the first publish, so handlers can dereference current()
  // from the start; publish must therefore not be given a null pointer.
  snapshot_ = std::make_shared<Snapshot>();
  // The two helpers are locals of the constructor, so the routes capture them by copy; a reference
  // would dangle once the constructor returns.
  auto json = [](httplib::Response& response, const nlohmann::json& body) {
    response.set_content(body.dump(), "application/json");
  };
  auto badServer = [](httplib::Response& response) {
    response.status = 400;
    response.set_content("{\"error\":\"server must be a process id\"}", "application/json");
  };
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // Held for the whole handler, so stats and metrics come from the same publication even if
    // publish swaps the pointer meanwhile.
    const auto snapshot = current();
    response.set_content(metricsText(snapshot->stats, snapshot->metrics),
                         "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/api/v1/servers", [this, json, badServer](const httplib::Request& request,
                                                          httplib::Response& response) {
    std::optional<int> only;
    if (!serverParameter(request, only)) return badServer(response);
    json(response, serversJson(current()->stats, only));
  });
  server_->Get("/api/v1/stats", [this, json, badServer](const httplib::Request& request,
                                                        httplib::Response& response) {
    std::optional<int> only;
    if (!serverParameter(request, only)) return badServer(response);
    json(response, statsJson(current()->stats, only));
  });
  server_->Get("/api/v1/history", [this, json, badServer](const httplib::Request& request,
                                                          httplib::Response& response) {
    std::optional<int> only;
    if (!serverParameter(request, only)) return badServer(response);
    json(response, historyJson(current()->history, only));
  });
  // Routes are tried in the order they were registered, so this catch-all has to stay last or it
  // would answer for the API paths too.
  server_->Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    const Asset* asset = findDashboardAsset(request.path);
    if (!asset) {
      response.status = 404;
      response.set_content("not found\n", "text/plain");
      return;
    }
    response.set_content(std::string(asset->body), std::string(asset->contentType));
  });
}

// A std::thread destroyed while joinable ends the process, and the handlers use this object, so
// the listener is joined before the members go.
ApiServer::~ApiServer() { stop(); }

bool ApiServer::bind(const std::string& host, int port, std::string* why) {
  // One listener per address: SO_REUSEADDR (a restart over TIME_WAIT) but never SO_REUSEPORT,
  // which would let a second agent share the port and take every other scrape.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that a stale value from an earlier call is not reported as the cause; 0 after a
  // failure adds no cause to the message.
  errno = 0;
  if (server_->bind_to_port(host, port)) return true;
  // Saved at once, because building the message may change errno.
  const int error = errno;
  if (why) {
    *why = "cannot listen on " + host + ":" + std::to_string(port);
    if (error == EADDRINUSE) {
      *why +=
          ": the address is already in use (another agent, or another program, serves "
          "there); stop it or give --listen another address";
    } else if (error != 0) {
      *why += std::string(": ") + std::strerror(error);
    }
  }
  errno = error;  // the caller tells a taken address from other failures
  return false;
}

// Needs a successful bind first, and must not be called again while the thread runs: assigning
// over a joinable thread ends the process.
void ApiServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void ApiServer::stop() {
  // Makes a second call, or a call without start, do nothing; the destructor relies on this after
  // an explicit stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Only the pointer is swapped under the lock. Requests already holding the old snapshot finish
// with it, and the last holder frees it.
void ApiServer::publish(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const Snapshot> ApiServer::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

}  // namespace vostrel::agent
