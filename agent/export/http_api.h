// http_api.h -- the agent's HTTP endpoints: /metrics, /api/v1/servers,
// /api/v1/stats, /api/v1/history and the compiled-in files at "/".
//
// Thread-safety: the server answers on its own threads; it reads only the
// snapshot that the daemon's thread replaces whole (publish()).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/export/metrics_text.h"
#include "agent/export/self_metrics.h"
#include "agent/figures/stats_view.h"
#include "agent/web/listen_address.h"
#include "agent/web/web_access.h"

namespace vostrel::agent {

class GuardedServer;

struct Snapshot {
  StatsView stats;
  HistoryView history;
  MetricsOptions metrics;
  SelfFigures self;
};

class ApiServer {
 public:
  // On the transport's server (plain HTTP when it has none): web_access.h
  // makes the ones with TLS and basic auth.
  explicit ApiServer(ApiTransport transport = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds host:port, alone (a second listener on it is refused); false with the reason in
  // `why` and errno set (EADDRINUSE: the address is taken).
  bool bind(const std::string& host, int port, std::string* why);
  void start();  // serves on a thread of its own
  void stop();

  void publish(std::shared_ptr<const Snapshot> snapshot);

 private:
  std::shared_ptr<const Snapshot> current() const;

  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace vostrel::agent
