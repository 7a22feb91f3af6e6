// agent_quantile_test.cc -- quantiles from a response-time histogram, worked out by hand as
// histogram_quantile() interpolates them; the quantiles of the rate window between two samples
// (not of the totals); and the p50/p95/p99 columns of `vostrel show` and of the JSON API.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent/cli/table_view.h"
#include "agent/export/api_json.h"
#include "agent/figures/history.h"
#include "agent/figures/quantile.h"

namespace vostrel::agent {
namespace {

// Follows response-time quantiles from hand-built histograms to what a user reads. The
// interpolation is checked first, then the bucket-wise difference of two samples that feeds the
// rates, then a view holding those rates as a table, as JSON and read back from JSON. The later
// tests share one window of ten slow responses, so 0.75, 0.975 and 0.995 s recur. A quantile that
// does not exist is an empty optional, a dash in the table and null in JSON.
Histogram histogram(std::initializer_list<std::pair<std::size_t, uint64_t>> buckets) {
  Histogram h;
  for (const auto& [index, count] : buckets) {
    // Assigned, not added: an index given twice would keep its last count while h.count took both,
    // so give an index once.
    h.counts[index] = count;
    h.count += count;
  }
  return h;
}

struct QuantileCase {
  const char* what;
  Histogram h;
  double q;
  std::optional<double> expected;
};

// The slot just past the finite buckets holds the observations above the last bound.
constexpr std::size_t kInf = kHistogramBuckets;

// The rank is q times the sum of the buckets, and the answer lies as far into its bucket as the
// rank does. For the empty buckets case, q = 0.75 of 2 is rank 1.5, half way through the single
// observation in (2.5 s, 5 s], which gives 3.75 s.
TEST(HistogramQuantile, InterpolatesInsideTheBucketOfTheRank) {
  const QuantileCase cases[] = {
      {"no observations", {}, 0.5, std::nullopt},
      {"q below 0", histogram({{3, 4}}), -0.1, std::nullopt},
      {"q above 1", histogram({{3, 4}}), 1.1, std::nullopt},
      {"q not a number", histogram({{3, 4}}), std::numeric_limits<double>::quiet_NaN(),
       std::nullopt},
      // The first bucket starts at 0.
      {"first bucket, median", histogram({{0, 10}}), 0.5, 0.00005},
      {"first bucket, p99", histogram({{0, 10}}), 0.99, 0.000099},
      // 50 in (0.5 ms, 1 ms], 50 in (0.5 s, 1 s].
      {"rank at a bucket's top", histogram({{3, 50}, {12, 50}}), 0.5, 0.001},
      {"p95 in the upper bucket", histogram({{3, 50}, {12, 50}}), 0.95, 0.95},
      {"p99 in the upper bucket", histogram({{3, 50}, {12, 50}}), 0.99, 0.99},
      {"q = 1: the top of the last bucket used", histogram({{5, 3}}), 1, 0.005},
      {"a quarter into (10 s, 30 s]", histogram({{16, 4}}), 0.25, 15},
      // +Inf answers the last finite bound.
      {"everything above 60 s", histogram({{kInf, 5}}), 0.5, 60},
      {"p99 in +Inf", histogram({{0, 98}, {kInf, 2}}), 0.99, 60},
      {"p95 below +Inf", histogram({{0, 98}, {kInf, 2}}), 0.95, 0.0001 * 95 / 98},
      {"empty buckets between", histogram({{1, 1}, {14, 1}}), 0.75, 2.5 + 2.5 * 0.5},
  };
  for (const QuantileCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<double> got = histogramQuantile(c.q, c.h);
    // Stops the test on a mismatch, so both optionals hold a value when they are dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_NEAR(*got, *c.expected, 1e-12 * std::max(1.0, *c.expected));
    }
  }
}

TEST(HistogramQuantile, TheCountIsTheBucketsSumNotTheWordBesideThem) {
  Histogram h = histogram({{3, 50}, {12, 50}});
  h.count = 1'000'000;  // a stale or planted count changes nothing
  EXPECT_NEAR(*histogramQuantile(0.5, h), 0.001, 1e-15);
}

TEST(HistogramSince, SubtractsBucketByBucketAndAResetBucketCountsNothing) {
  Histogram older = histogram({{2, 5}, {7, 3}});
  older.sum = 1;
  Histogram newer = histogram({{2, 9}, {7, 1}, {9, 4}});
  newer.sum = 3.5;
  // Bucket 7 fell from 3 to 1, which counts as 0 and not as -2. The count is therefore 4 + 0 + 4 =
  // 8, while subtracting the two totals, 14 - 8, would give 6.
  const Histogram span = histogramSince(older, newer);
  EXPECT_EQ(span.counts[2], 4u);
  EXPECT_EQ(span.counts[7], 0u);
  EXPECT_EQ(span.counts[9], 4u);
  EXPECT_EQ(span.count, 8u);
  EXPECT_DOUBLE_EQ(span.sum, 2.5);
}

// 10 fast responses before the window, 10 slow ones inside it.
Rates windowRates() {
  Sample older{100, {}};
  older.figures.duration = histogram({{3, 10}});
  Sample newer{110, {}};
  newer.figures.duration = histogram({{3, 10}, {12, 10}});
  return ratesBetween(older, newer);
}

TEST(RateQuantiles, AreThoseOfTheResponsesBetweenTheSamples) {
  const Rates r = windowRates();
  ASSERT_TRUE(r.p50 && r.p95 && r.p99);
  // Only the ten responses in (0.5 s, 1 s] remain after the subtraction: rank 5 of 10 is 0.5 + 0.5
  // * 0.5 = 0.75.
  EXPECT_NEAR(*r.p50, 0.75, 1e-12);  // the totals' median would be 1 ms
  EXPECT_NEAR(*r.p95, 0.975, 1e-12);
  EXPECT_NEAR(*r.p99, 0.995, 1e-12);
  Sample quiet{120, {}};
  quiet.figures.duration = histogram({{3, 10}, {12, 10}});
  // Both samples carry the same histogram, so the difference is empty.
  const Rates none = ratesBetween({110, quiet.figures}, quiet);
  EXPECT_FALSE(none.p50 || none.p95 || none.p99) << "no responses in the span: no quantile";
}

// The server and its category share one set of rates while the site has its own, so a test can
// leave the site without quantiles between two rows that show them.
StatsView viewWith(const Rates& rates, const Rates& siteRates) {
  StatsView view;
  view.source = "agent";
  ServerView s;
  s.name = "web1";
  s.descriptor.pid = 77;
  s.state = ServerState::kAlive;
  s.rates = rates;
  s.totals.duration = histogram({{3, 10}, {12, 10}});
  s.totals.duration.sum = 7.5;
  SiteView site{"www.example.com", {}, siteRates, {}};
  site.categories.push_back({"images", {}, rates});
  s.sites.push_back(site);
  view.servers.push_back(s);
  return view;
}

TEST(QuantileColumns, ShowPrintsThemPerServerSiteAndCategory) {
  const std::string table = statsTable(viewWith(windowRates(), Rates{}));
  const std::size_t head = table.find("MEAN RT");
  ASSERT_NE(head, std::string::npos) << table;
  EXPECT_NE(table.find("P50", head), std::string::npos) << table;
  EXPECT_NE(table.find("P99", head), std::string::npos) << table;
  auto rowOf = [&](const std::string& name) {
    // The leading newline ties the name to the start of a line, so its indentation counts. A
    // missing row comes back empty and fails the ends_with checks.
    const std::size_t at = table.find("\n" + name);
    return at == std::string::npos ? std::string()
                                   : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  };
  for (const char* name : {"(all)", "    images"}) {
    const std::string row = rowOf(name);
    EXPECT_TRUE(row.ends_with("750.0 ms  975.0 ms  995.0 ms")) << "[" << row << "]\n" << table;
  }
  EXPECT_TRUE(rowOf("  www.example.com").ends_with("-         -         -")) << table;
}

TEST(QuantileColumns, TheJsonApiGivesThemAndTheyReadBack) {
  const nlohmann::json j = statsJson(viewWith(windowRates(), Rates{}));
  const nlohmann::json& server = j["servers"][0];
  EXPECT_NEAR(server["rates"]["p50_seconds"].get<double>(), 0.75, 1e-12);
  EXPECT_NEAR(server["rates"]["p99_seconds"].get<double>(), 0.995, 1e-12);
  EXPECT_TRUE(server["sites"][0]["rates"]["p95_seconds"].is_null());
  // The totals' distribution since the start beside them.
  EXPECT_EQ(server["duration"]["count"], 20);
  EXPECT_DOUBLE_EQ(server["duration"]["sum_seconds"].get<double>(), 7.5);
  // Over the totals the median is rank 10 of 20, the top of bucket 3 at 1 ms, unlike the window's
  // 0.75 s.
  EXPECT_NEAR(server["duration"]["p50_seconds"].get<double>(), 0.001, 1e-12);
  EXPECT_NEAR(server["sites"][0]["categories"][0]["rates"]["p95_seconds"].get<double>(), 0.975,
              1e-12);
  // `vostrel show` renders what it reads back from the API.
  const StatsView back = statsFromJson(j);
  ASSERT_TRUE(back.servers[0].rates.p95);
  EXPECT_NEAR(*back.servers[0].rates.p95, 0.975, 1e-12);
  EXPECT_FALSE(back.servers[0].sites[0].rates.p50);
  // Comparing the whole text shows that whatever the table prints from this view survives the trip
  // through JSON.
  EXPECT_EQ(statsTable(back), statsTable(viewWith(windowRates(), Rates{})));
}

}  // namespace
}  // namespace vostrel::agent
