// agent_prometheus_test.cc -- a real Prometheus scrapes the agent's /metrics
// every second; its query API then returns the request total of the segment,
// and the status classes, levels and quantiles of its extension segment.
#include <gtest/gtest.h>

#include "agent/figures/quantile.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"
#include "tests/agent/prometheus_process.h"

namespace vostrel::testing {
namespace {

// The one job of these tests: the agent at `target`, over plain HTTP.
std::string agentJob(const std::string& target) {
  return "  - job_name: vostrel\n    static_configs:\n      - targets: ['" + target + "']\n";
}

TEST(PrometheusTest, ScrapesTheRequestTotal) {
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml",
                                 "flush_interval: 1\nsites:\n  - name: www.example.com\n"
                                 "    categories:\n      - name: all\n        patterns: [\"*\"]\n");
  FakeServer fake(dir.path(), 2);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.5"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ResultStruct counts = countsFor(40, 0, 30, 0, 30);
  // Spread over the 30 answered requests of the category, 1.5 s gives the mean of 0.05 s expected
  // below.
  counts.categoryCounters[0][0].responseTime = 1.5;
  // The server's total is the sum of both flushes: 40 + 2 = 42.
  fake.flush(0, counts);
  fake.flush(1, countsFor(2));
  PrometheusProcess prometheus(dir, agentJob(agent.listen()));
  const std::string server = "server=\"apache:*:8080\"";
  std::optional<double> total;
  // The figures must pass through the agent's reading and then a scrape, so the query is repeated.
  // total lives outside the lambda so that a failure can print the last value seen.
  EXPECT_TRUE(eventually(
      [&] {
        total = prometheus.query("vostrel_server_requests_total{" + server + "}");
        return total && *total == 42;
      },
      std::chrono::seconds(60)))
      << (total ? std::to_string(*total) : "no sample");
  // Asked once, without polling: the 42 above shows that figures from both flushes have been
  // scraped.
  auto site = prometheus.query("sum(vostrel_site_requests_total{" + server + "})");
  ASSERT_TRUE(site);
  EXPECT_EQ(*site, 30);
  // Summing both sides drops their labels, so the division matches one value to one value.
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
  // Index 1 is the 2xx class, queried at the end. 97 + 3 makes the same 100 responses that the two
  // duration buckets hold.
  site.responses[1] = 97;
  site.responses[4] = 3;
  site.duration.counts[3] = 50;   // (0.5 ms, 1 ms]
  site.duration.counts[12] = 50;  // (0.5 s, 1 s]
  // Consistent with the buckets: 0.8 ms and 0.75 s lie inside them, 37.54 s in all. The ull suffix
  // matters because 50 * 750,000,000 does not fit a 32-bit int.
  site.duration.sumNanos = 50 * 800'000 + 50 * 750'000'000ull;
  site.inFlight = 2;
  fake.flushExtension(0, *bucket);
  fake.flush(0, countsFor(100, 0, 100, 0, 100));
  PrometheusProcess prometheus(dir, agentJob(agent.listen()));
  const std::string labels = "{server=\"apache:*:8080\",site=\"www.example.com\"}";
  std::optional<double> count;
  // 100 is the 50 + 50 of the two buckets; once it arrives, the single queries below can rely on a
  // scraped histogram.
  EXPECT_TRUE(eventually(
      [&] {
        count = prometheus.query("vostrel_site_request_duration_seconds_count" + labels);
        return count && *count == 100;
      },
      std::chrono::seconds(60)))
      << (count ? std::to_string(*count) : "no sample") << "\n"
      << agent.log();
  // h.count stays unset because histogramQuantile adds up the buckets itself.
  Histogram h;
  h.counts[3] = 50;
  h.counts[12] = 50;
  struct Case {
    double q;
    double expected;  // by hand: linear inside the bucket of the rank
  };
  // With 100 observations the ranks are 50, 95 and 99. Rank 50 is the top of the first bucket, 1
  // ms; rank 95 is 45 of 50 into (0.5 s, 1 s], so 0.5 + 0.5 * 45 / 50 = 0.95, and rank 99 gives
  // 0.5 + 0.5 * 49 / 50 = 0.99.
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
