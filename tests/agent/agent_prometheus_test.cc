// agent_prometheus_test.cc -- a real Prometheus scrapes the agent's /metrics
// every second; its query API then returns the request total of the segment,
// and the status classes, levels and quantiles of its extension segment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/figures/quantile.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

// /usr/bin/prometheus on a loopback port with temporary storage.
class Prometheus {
 public:
  Prometheus(const TempAgentDir& dir, const std::string& target) : port_(freePort()) {
    std::string config = dir.write("prometheus.yml",
                                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                   "scrape_configs:\n  - job_name: vostrel\n"
                                   "    static_configs:\n      - targets: ['" +
                                       target + "']\n");
    std::string storage = dir.path() + "/tsdb";
    std::string log = dir.path() + "/prometheus.log";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* out = freopen(log.c_str(), "w", stderr);
      (void)out;
      std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      std::string configFlag = "--config.file=" + config;
      std::string storageFlag = "--storage.tsdb.path=" + storage;
      execl("/usr/bin/prometheus", "prometheus", configFlag.c_str(), storageFlag.c_str(),
            listen.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Prometheus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The value of an instant query's first sample, or nullopt.
  std::optional<double> query(const std::string& promql) const {
    auto body =
        httpGet(port_, "/api/v1/query?query=" + httplib::detail::encode_query_param(promql));
    if (!body) return std::nullopt;
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || j["status"] != "success" || j["data"]["result"].empty()) {
      return std::nullopt;
    }
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(PrometheusTest, ScrapesTheRequestTotal) {
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml",
                                 "flush_interval: 1\nsites:\n  - name: www.example.com\n"
                                 "    categories:\n      - name: all\n        patterns: [\"*\"]\n");
  FakeServer fake(dir.path(), 2);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.5"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ResultStruct counts = countsFor(40, 0, 30, 0, 30);
  counts.categoryCounters[0][0].responseTime = 1.5;
  fake.flush(0, counts);
  fake.flush(1, countsFor(2));
  Prometheus prometheus(dir, agent.listen());
  const std::string server = "server=\"apache:*:8080\"";
  std::optional<double> total;
  EXPECT_TRUE(eventually(
      [&] {
        total = prometheus.query("vostrel_server_requests_total{" + server + "}");
        return total && *total == 42;
      },
      std::chrono::seconds(60)))
      << (total ? std::to_string(*total) : "no sample");
  auto site = prometheus.query("sum(vostrel_site_requests_total{" + server + "})");
  ASSERT_TRUE(site);
  EXPECT_EQ(*site, 30);
  auto mean =
      prometheus.query("sum(vostrel_category_response_time_seconds_total{" + server +
                       "}) / sum(vostrel_category_answered_requests_total{" + server + "})");
  ASSERT_TRUE(mean);
  EXPECT_DOUBLE_EQ(*mean, 0.05);
  auto up = prometheus.query("vostrel_up{" + server + "}");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 1);
}

TEST(PrometheusTest, QuantilesOfTheExtensionAgreeWithTheAgents) {
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml",
                                 "flush_interval: 1\nsites:\n  - name: www.example.com\n"
                                 "    categories:\n      - name: all\n        patterns: [\"*\"]\n");
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.5"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  auto bucket = std::make_unique<ExtensionBucket>();
  ExtensionBlock& site = bucket->sites[0];
  site.responses[1] = 97;
  site.responses[4] = 3;
  site.duration.counts[3] = 50;   // (0.5 ms, 1 ms]
  site.duration.counts[12] = 50;  // (0.5 s, 1 s]
  site.duration.sumNanos = 50 * 800'000 + 50 * 750'000'000ull;
  site.inFlight = 2;
  fake.flushExtension(0, *bucket);
  fake.flush(0, countsFor(100, 0, 100, 0, 100));
  Prometheus prometheus(dir, agent.listen());
  const std::string labels = "{server=\"apache:*:8080\",site=\"www.example.com\"}";
  std::optional<double> count;
  EXPECT_TRUE(eventually(
      [&] {
        count = prometheus.query("vostrel_site_request_duration_seconds_count" + labels);
        return count && *count == 100;
      },
      std::chrono::seconds(60)))
      << (count ? std::to_string(*count) : "no sample") << "\n"
      << agent.log();
  Histogram h;
  h.counts[3] = 50;
  h.counts[12] = 50;
  struct Case {
    double q;
    double expected;  // by hand: linear inside the bucket of the rank
  };
  for (const Case& c : {Case{0.5, 0.001}, Case{0.95, 0.95}, Case{0.99, 0.99}}) {
    auto theirs = prometheus.query("histogram_quantile(" + std::to_string(c.q) +
                                   ", vostrel_site_request_duration_seconds_bucket" + labels + ")");
    ASSERT_TRUE(theirs) << c.q;
    EXPECT_NEAR(*theirs, c.expected, 1e-9) << c.q;
    EXPECT_NEAR(*agent::histogramQuantile(c.q, h), *theirs, 1e-9) << c.q;
  }
  auto twoHundreds = prometheus.query(
      "vostrel_site_responses_total{server=\"apache:*:8080\",site=\"www.example.com\","
      "code=\"2xx\"}");
  ASSERT_TRUE(twoHundreds);
  EXPECT_EQ(*twoHundreds, 97);
  auto inFlight = prometheus.query("vostrel_site_requests_in_flight" + labels);
  ASSERT_TRUE(inFlight);
  EXPECT_EQ(*inFlight, 2);
}

}  // namespace
}  // namespace vostrel::testing
