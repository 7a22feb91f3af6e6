// prometheus_process.h -- /usr/bin/prometheus run by a test: on a loopback
// port, temporary storage, scraping every second with the scrape
// configurations the test gives, asked through its HTTP query API.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/agent/agent_process.h"

namespace vostrel::testing {

class PrometheusProcess {
 public:
  // `scrapeConfigs`: the YAML list that follows "scrape_configs:", its items
  // indented by two spaces. Files it names relative are taken from dir.
  PrometheusProcess(const TempAgentDir& dir, const std::string& scrapeConfigs);
  ~PrometheusProcess();  // SIGTERM, SIGKILL after 5 s
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  // The value of an instant query's first sample, or nullopt.
  std::optional<double> query(const std::string& promql) const;
  std::string log() const;

 private:
  int port_;
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace vostrel::testing
