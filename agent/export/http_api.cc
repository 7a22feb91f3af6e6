// http_api.cc -- routes of the agent's HTTP server (cpp-httplib).
#include "agent/export/http_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/export/api_json.h"
#include "agent/export/dashboard_assets.h"
#include "agent/export/metrics_text.h"
#include "agent/web/guarded_server.h"

namespace vostrel::agent {
namespace {

// ?server=PID: nullopt when absent; false when malformed.
bool serverParameter(const httplib::Request& request, std::optional<int>& out) {
  // Cleared first, so an absent and a malformed parameter both leave nullopt; only the return
  // value tells them apart.
  out.reset();
  if (!request.has_param("server")) return true;
  std::string text = request.get_param_value("server");
  int pid = 0;
  // The whole text must be one positive number. "12x" parses as 12 but stops at the x and is
  // refused, as are an empty value, one too large for int, 0 and negatives.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return false;
  out = pid;
  return true;
}

}  // namespace

ApiServer::ApiServer(ApiTransport transport)
    : server_(transport.server ? std::move(transport.server) : std::make_unique<GuardedServer>()) {
  // The handlers dereference current() without a null check, so there is an empty snapshot from
  // the start, and publish() must be given a non-null one.
  snapshot_ = std::make_shared<Snapshot>();
  auto json = [](httplib::Response& response, const nlohmann::json& body) {
    // Text is checked where it is read; a byte that slipped through is replaced, not thrown.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
  };
  // The library's default puts the exception's text in a response header.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
        response.status = 500;
        // Drops what the handler had set before it threw. It must come before set_content(), which
        // adds the Content-Type header.
        response.headers.clear();
        response.set_content("{\"error\":\"internal error\"}", "application/json");
      });
  auto badServer = [](httplib::Response& response) {
    response.status = 400;
    response.set_content("{\"error\":\"server must be a process id\"}", "application/json");
  };
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // One pointer is held for the whole reply, so all its parts come from the same snapshot even
    // if publish() swaps in another meanwhile. Only the process figures are read afresh at each
    // request.
    const auto snapshot = current();
    response.set_content(metricsText(snapshot->stats, snapshot->metrics) +
                             selfMetricsText(snapshot->self, snapshot->stats, readProcessFigures()),
                         "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/api/v1/servers", [this, json, badServer](const httplib::Request& request,
                                                          httplib::Response& response) {
    std::optional<int> only;
    if (!serverParameter(request, only)) return badServer(response);
    // The temporary pointer from current() lives until the end of the full expression, so the
    // snapshot cannot be freed while it is rendered.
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
  // The library tries patterns in the order they were registered, so this catch-all has to stay
  // last; any GET route added after it would never be reached.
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

// Destroying a std::thread that is still joinable ends the process, and the handlers use this
// object, so the thread is joined first.
ApiServer::~ApiServer() { stop(); }

bool ApiServer::bind(const std::string& host, int port, std::string* why) {
  return server_->bindTo(host, port, why);
}

void ApiServer::start() {
  // Needs a successful bind() before it, and no second call until stop(): assigning to a running
  // thread terminates the process.
  thread_ = std::thread([this] { server_->serve(); });
}

void ApiServer::stop() {
  if (thread_.joinable()) {
    // serve() has to return before join() can, hence this order. Before start() or after an
    // earlier stop() the thread is not joinable and nothing happens.
    server_->shutdown();
    thread_.join();
  }
}

void ApiServer::publish(std::shared_ptr<const Snapshot> snapshot) {
  // The lock covers the pointer, not the rendering: a handler that already took the old snapshot
  // keeps it alive through its own reference.
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const Snapshot> ApiServer::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

}  // namespace vostrel::agent
