// prometheus_process.cc -- starting, querying and stopping a real Prometheus.
#include "tests/agent/prometheus_process.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vostrel::testing {

// Writes the configuration into dir, forks, and runs Prometheus in the child. The parent returns
// without waiting for the port to answer, so query() gives nullopt until Prometheus is up and has
// scraped something.
PrometheusProcess::PrometheusProcess(const TempAgentDir& dir, const std::string& scrapeConfigs)
    : port_(freePort()), logPath_(dir.path() + "/prometheus.log") {
  std::string config = dir.write("prometheus.yml",
                                 "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                 "scrape_configs:\n" +
                                     scrapeConfigs);
  std::string storage = dir.path() + "/tsdb";
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own keeps signals sent to the test's group, such as Ctrl-C, from
    // reaching Prometheus.
    setpgid(0, 0);
    FILE* out = freopen(logPath_.c_str(), "w", stderr);
    (void)out;
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::string configFlag = "--config.file=" + config;
    std::string storageFlag = "--storage.tsdb.path=" + storage;
    execl("/usr/bin/prometheus", "prometheus", configFlag.c_str(), storageFlag.c_str(),
          listen.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the test's exit handlers and stdio buffers, which
    // the child inherited.
    _exit(127);
  }
}

PrometheusProcess::~PrometheusProcess() {
  // A failed fork leaves -1, and kill(-1, ...) would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::optional<double> PrometheusProcess::query(const std::string& promql) const {
  auto body = httpGet(port_, "/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
  if (!body) return std::nullopt;
  // The false argument turns a parse error into a discarded value instead of an exception.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success" || j["data"]["result"].empty()) {
    return std::nullopt;
  }
  // A sample's value is a pair of time and number, the number as a string: [1000, "3"] gives 3.0.
  // The expression must yield an instant vector.
  return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
}

std::string PrometheusProcess::log() const {
  std::ifstream in(logPath_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vostrel::testing
