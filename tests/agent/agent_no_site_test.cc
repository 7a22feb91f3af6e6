// agent_no_site_test.cc -- what a server counted and none of its sites did: taken from the
// consumed buckets as the daemon takes them, written into the JSON (and read back, as `show`
// reads it) and into the terminal table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/cli/table_view.h"
#include "agent/config/config_file.h"
#include "agent/export/api_json.h"
#include "agent/figures/totals.h"

namespace vostrel::agent {
namespace {

constexpr const char* kTwoSites =
    "sites:\n"
    "  - name: a.example\n"
    "    categories:\n"
    "      - {name: pages, patterns: [\"/p*\"]}\n"
    "  - name: b.example\n";

struct Block {
  int connections, requests, received, sent, status4xx, status5xx, aborted, open;
};

void fill(CounterBlock& to, const Block& b) {
  to.connections = b.connections;
  to.requests = b.requests;
  to.bytesReceived = b.received;
  to.bytesSent = b.sent;
  to.status4xx = b.status4xx;
  to.status5xx = b.status5xx;
  to.errors = b.status4xx + b.status5xx;
  to.aborted = b.aborted;
  to.activeConnections = b.open;
}

// One consumption: the server's block, site 0's and site 1's, site 0's category answered and
// pending, and an extension bucket with 2xx classes, durations and levels at each level.
BucketReading consumption(const Block& server, const Block& a, const Block& b) {
  BucketReading r;
  r.global = r.site = r.category = true;
  fill(r.data.globalCounters, server);
  fill(r.data.siteCounters[0], a);
  fill(r.data.siteCounters[1], b);
  CategoryBlock& pages = r.data.categoryCounters[0][0];
  pages.requests = a.requests;
  pages.pending = 1;
  pages.responseTime = 0.5;
  r.extension = std::make_unique<ExtensionBucket>();
  ExtensionBucket& e = *r.extension;
  e.global.responses[1] = static_cast<uint64_t>(server.requests);
  e.global.duration.counts[2] = 5;
  e.global.duration.counts[7] = 4;
  e.global.duration.sumNanos = 900'000'000;
  e.global.inFlight = 3;
  e.global.http2Requests = 2;
  e.sites[0].responses[1] = static_cast<uint64_t>(a.requests);
  e.sites[0].duration.counts[2] = 3;
  e.sites[0].duration.sumNanos = 300'000'000;
  e.sites[0].inFlight = 1;
  e.sites[0].http2Requests = 1;
  e.sites[1].responses[1] = static_cast<uint64_t>(b.requests);
  e.sites[1].duration.counts[7] = 1;
  e.sites[1].duration.sumNanos = 100'000'000;
  return r;
}

class NoSiteTest : public testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<ConfigInfo>();
    buildConfigBlock(parseConfig(kTwoSites, "f"), *config_);
    // Ten requests: six of a.example, three of b.example, one of no site; its connection and
    // its bytes, and a 5xx; two of the four open connections have a site.
    ASSERT_EQ(
        totals_.absorb(0,
                       consumption({5, 10, 1000, 20000, 2, 1, 1, 4}, {3, 6, 600, 12000, 1, 0, 1, 1},
                                   {1, 3, 300, 7000, 1, 0, 0, 1}),
                       *config_),
        "");
  }
  std::unique_ptr<ConfigInfo> config_;
  ServerTotals totals_{1};
};

TEST_F(NoSiteTest, IsTheServersCountsLessEverySitesOnes) {
  const Figures left = noSiteFigures(totals_.figures());
  EXPECT_EQ(left.requests, 1);
  EXPECT_EQ(left.connections, 1);
  EXPECT_EQ(left.receivedBytes, 100);
  EXPECT_EQ(left.sentBytes, 1000);
  EXPECT_EQ(left.status4xx, 0);
  EXPECT_EQ(left.status5xx, 1);
  EXPECT_EQ(left.errors, 1);
  EXPECT_EQ(left.aborted, 0);
  EXPECT_EQ(left.open, 2);
  EXPECT_EQ(left.status2xx, 1);
  EXPECT_EQ(left.inFlight, 2);
  EXPECT_EQ(left.http2Requests, 1);
  EXPECT_EQ(left.http1Requests, 0) << "its one request came as HTTP/2";
  // The histogram bucket by bucket: 5 - 3 in bucket 2, 4 - 1 in bucket 7.
  EXPECT_EQ(left.duration.counts[2], 2u);
  EXPECT_EQ(left.duration.counts[7], 3u);
  EXPECT_EQ(left.duration.count, 5u);
  EXPECT_NEAR(left.duration.sum, 0.5, 1e-12);
  // What the server sums from its sites' categories has no share without a site.
  EXPECT_EQ(left.pending, 0);
  EXPECT_EQ(left.responseTime, 0);
  EXPECT_EQ(left.answered, 0);
}

TEST_F(NoSiteTest, SitesKeptByNameAcrossAConfigurationChangeStillAddUp) {
  // The next configuration has b.example first and a new c.example: site 0 is now b.example.
  ConfigInfo next;
  buildConfigBlock(parseConfig("sites:\n  - name: b.example\n  - name: c.example\n", "f"), next);
  BucketReading r = consumption({2, 7, 700, 7000, 0, 0, 0, 2}, {1, 4, 400, 4000, 0, 0, 0, 1},
                                {0, 2, 200, 2000, 0, 0, 0, 0});
  r.category = false;
  ASSERT_EQ(totals_.absorb(0, r, next), "");
  const ServerFigures all = totals_.figures();
  ASSERT_EQ(all.sites.size(), 3u);
  const Figures left = noSiteFigures(all);
  EXPECT_EQ(left.requests, 1 + 1);
  EXPECT_EQ(left.sentBytes, 1000 + 1000);
  EXPECT_EQ(left.open, 1) << "the levels of the last consumption: 2 open, 1 with a site";
}

TEST_F(NoSiteTest, SitesAheadOfTheServerLeaveNothingRatherThanLessThanNothing) {
  // Site blocks flushed a moment before the server's block of the same requests.
  BucketReading r = consumption({0, 0, 0, 0, 0, 0, 0, 4}, {0, 3, 300, 3000, 0, 0, 0, 1},
                                {0, 0, 0, 0, 0, 0, 0, 1});
  r.extension.reset();
  ASSERT_EQ(totals_.absorb(0, r, *config_), "");
  const Figures left = noSiteFigures(totals_.figures());
  EXPECT_EQ(left.requests, 0);
  EXPECT_EQ(left.sentBytes, 0) << "20000 sent in all, 22000 by the sites";
  EXPECT_EQ(left.connections, 1);
}

StatsView viewOf(const ServerTotals& totals) {
  StatsView view;
  view.generatedAt = 1000;
  view.source = "agent";
  ServerView server;
  server.name = "web1";
  server.descriptor.pid = 4242;
  server.state = ServerState::kAlive;
  const ServerFigures all = totals.figures();
  server.totals = all.figures;
  for (const auto& site : all.sites) server.sites.push_back({site.name, site.figures, {}, {}});
  server.noSite.totals = noSiteFigures(all);
  view.servers.push_back(server);
  return view;
}

TEST_F(NoSiteTest, TheJsonHasItsFiguresAndNullWhereItHasNoShareAndReadsBack) {
  const StatsView view = viewOf(totals_);
  const nlohmann::json j = statsJson(view, std::nullopt);
  const nlohmann::json& noSite = j["servers"][0]["no_site"];
  EXPECT_EQ(noSite["totals"]["requests"], 1);
  EXPECT_EQ(noSite["totals"]["status_5xx"], 1);
  EXPECT_EQ(noSite["open_connections"], 2);
  EXPECT_EQ(noSite["in_flight_requests"], 2);
  EXPECT_TRUE(noSite["pending_requests"].is_null());
  EXPECT_TRUE(noSite["totals"]["response_time_seconds"].is_null());
  EXPECT_TRUE(noSite["totals"]["answered_requests"].is_null());
  // Its mean from the histogram: 0.5 s over 5 responses.
  EXPECT_NEAR(noSite["mean_response_time_seconds"].get<double>(), 0.1, 1e-12);
  EXPECT_FALSE(noSite.contains("categories"));

  const StatsView back = statsFromJson(j);
  ASSERT_EQ(back.servers.size(), 1u);
  EXPECT_EQ(back.servers[0].noSite.totals.requests, 1);
  EXPECT_EQ(back.servers[0].noSite.totals.open, 2);
  EXPECT_EQ(back.servers[0].noSite.totals.sentBytes, 1000);
  EXPECT_EQ(statsTable(back), statsTable(view));
}

TEST_F(NoSiteTest, TheTableHasItsRowAfterTheSitesInTheSiteViews) {
  const StatsView view = viewOf(totals_);
  for (TableView shown : {TableView::kAll, TableView::kSites, TableView::kServers}) {
    SCOPED_TRACE(viewName(shown));
    const std::string table = statsTable(view, {0, shown});
    const auto row = table.find("\n  (no site) ");
    if (shown == TableView::kServers) {
      EXPECT_EQ(row, std::string::npos) << table;
      continue;
    }
    ASSERT_NE(row, std::string::npos) << table;
    EXPECT_GT(row, table.find("  b.example")) << "after the sites";
    const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
    // REQUESTS 1, then IN 100 B and OUT 1000 B; PEND has no share without a site.
    EXPECT_NE(line.find(" 1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 100 B "), std::string::npos) << line;
    EXPECT_NE(line.find(" 1000 B "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vostrel::agent
