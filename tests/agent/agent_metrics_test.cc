// agent_metrics_test.cc -- the Prometheus text rendered from a hand-made view: the families of
// both naming modes checked by promtool, the status classes as one family with a code label,
// histograms from a table entry of that kind, and the names the packaged dashboard and rules
// query.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "agent/export/metrics_text.h"
#include "tests/agent/agent_process.h"
#include "tests/support/case_name.h"

namespace vostrel::agent {
namespace {

// Every figure of the table set to a distinct value.
Figures everyFigure(int scale) {
  // A figure's value is its place in kFigureTable, counted from 1, times the scale, so the
  // literals expected below rest on the table's order: the 3xx class is the seventh row and reads
  // 700 at scale 100, 4xx the eighth and reads 80 at scale 10. A row inserted ahead of them shifts
  // these numbers.
  Figures f;
  int i = 1;
  for (const auto& figure : kFigureTable) {
    if (figure.whole) f.*figure.whole = int64_t{i} * scale;
    if (figure.seconds) f.*figure.seconds = 0.5 * i * scale;
    // Counted for rows with neither member too, such as a histogram's, which therefore use up a
    // number and leave their own field as Figures initialises it.
    ++i;
  }
  return f;
}

// The three levels get the scales 100, 10 and 1, so a figure rendered at the wrong level is off by
// a factor of ten or more. The totals are not sums of the levels below them.
ServerView server(const std::string& name, int pid, ServerState state) {
  ServerView s;
  s.name = name;
  s.family = "apache2-event";
  s.root = "/srv/www/";
  s.descriptor.pid = pid;
  // Derived from the pid so that the two can't be confused in the info series: pid 4242 gives
  // segment 42420.
  s.descriptor.shmid = pid * 10;
  s.descriptor.family = "APACHE";
  s.state = state;
  s.totals = everyFigure(100);
  SiteView site{"www.example.com", everyFigure(10), {}, {}};
  site.categories.push_back({"images", everyFigure(1), {}});
  s.sites.push_back(site);
  return s;
}

// The order of the servers matters: of two withdrawn runs with one name the first listed is the
// one expected in the text, so pid 4444 has to stay ahead of 4545.
StatsView sampleView() {
  StatsView view;
  view.servers.push_back(server("apache2-event:127.0.0.1:8080", 4242, ServerState::kAlive));
  // The quote in the name makes the label value need escaping; the text must carry it as web\"2.
  view.servers.push_back(server("web\"2", 4343, ServerState::kStopped));
  view.servers.push_back(server("gone", 4444, ServerState::kWithdrawn));
  // The live server's previous run, withdrawn: its name belongs to the live one.
  view.servers.push_back(server("apache2-event:127.0.0.1:8080", 4141, ServerState::kWithdrawn));
  view.servers.push_back(server("gone", 4545, ServerState::kWithdrawn));  // an older run
  return view;
}

// name -> type, from the # TYPE lines.
std::map<std::string, std::string> families(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // prefix.
    if (line.rfind("# TYPE ", 0) != 0) continue;
    // The prefix "# TYPE " is 7 characters long; the name and the type follow it.
    std::istringstream words(line.substr(7));
    std::string name, type;
    words >> name >> type;
    out[name] = type;
  }
  return out;
}

// Finds a whole line only, so an expected value of 7 isn't satisfied by a line ending in 700. The
// newline required in front means that the very first line of the text is never found.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// One naming mode. The field what appears in the failure messages and also names the test
// instance.
struct ModeCase {
  const char* what;
  bool legacy;
  std::vector<std::string> present;  // families
  std::vector<std::string> absent;
};

class MetricsModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MetricsModeTest, FamiliesPassPromtool) {
  const ModeCase& c = GetParam();
  // With an empty host no host label is written, which is why the lines expected below begin with
  // the server label.
  const std::string text = metricsText(sampleView(), {.legacy = c.legacy, .host = ""});
  // Starts as a failure, so a check that never sets the status can't pass for a good one.
  int status = -1;
  const std::string complaints = testing::promtoolCheck(text, &status);
  EXPECT_EQ(status, 0) << complaints << text;
  // Stricter than the exit status: a run that ends with 0 but prints a remark fails as well.
  EXPECT_EQ(complaints, "") << text;
  const auto found = families(text);
  for (const auto& name : c.present) EXPECT_TRUE(found.count(name)) << c.what << ": " << name;
  for (const auto& name : c.absent) EXPECT_FALSE(found.count(name)) << c.what << ": " << name;
  // Identity: the name labels every series; pid, segment and root only the info series.
  const std::string live = "server=\"apache2-event:127.0.0.1:8080\"";
  // The braced list needs elements of one type, so the entry made of a bare literal is wrapped in
  // std::string like the concatenated ones. The values are row number times scale: 9 x 100 for the
  // server's 5xx, 8 x 10 for the site's 4xx, 13 x 1 for the category's requests in flight.
  for (const std::string& line :
       {"vostrel_up{" + live + "} 1", std::string("vostrel_up{server=\"web\\\"2\"} 0"),
        "vostrel_server_info{" + live +
            ",family=\"apache2-event\",pid=\"4242\",shmid=\"42420\",root=\"/srv/www/\","
            "tls=\"bytes\"} 1",
        "vostrel_server_responses_total{" + live + ",code=\"3xx\"} 700",
        "vostrel_server_responses_total{" + live + ",code=\"5xx\"} 900",
        "vostrel_site_responses_total{" + live + ",site=\"www.example.com\",code=\"4xx\"} 80",
        "vostrel_category_responses_total{" + live +
            ",site=\"www.example.com\",category=\"images\",code=\"3xx\"} 7",
        "vostrel_category_requests_in_flight{" + live +
            ",site=\"www.example.com\",category=\"images\"} 13"}) {
    EXPECT_TRUE(has(text, line)) << c.what << ": " << line << "\n" << text;
  }
  // A withdrawn server stays, down, with its last totals; one series per name, so a withdrawn
  // run whose name a listed server has (or an earlier withdrawn one) is left out.
  EXPECT_TRUE(has(text, "vostrel_up{server=\"gone\"} 0")) << text;
  // Every sample server has the same totals, so this line shows that the last totals are kept but
  // not which of the two runs they came from; the pids below settle that.
  EXPECT_TRUE(has(text, "vostrel_server_responses_total{server=\"gone\",code=\"3xx\"} 700"))
      << text;
  for (const char* pid : {"pid=\"4141\"", "pid=\"4545\""}) {
    EXPECT_EQ(text.find(pid), std::string::npos) << pid << "\n" << text;
  }
  EXPECT_NE(text.find("pid=\"4444\""), std::string::npos) << text;
  // The server label holds the name, never the pid.
  EXPECT_EQ(text.find("server=\"4242\""), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the samples of the info series are skipped; its HELP and TYPE lines begin with # and
    // are checked like the rest.
    if (line.rfind("vostrel_server_info", 0) == 0) continue;
    EXPECT_EQ(line.find("pid="), std::string::npos) << line;
    EXPECT_EQ(line.find("shmid="), std::string::npos) << line;
  }
  // An old name repeats the figure of its new counterpart: 700 as under code="3xx", 13 as for the
  // requests in flight. That the old names are gone in the other mode is checked through its
  // absent list.
  if (c.legacy) {
    EXPECT_TRUE(has(text, "vostrel_server_responses_3xx_total{" + live + "} 700")) << text;
    EXPECT_TRUE(has(text, "vostrel_category_pending_requests{" + live +
                              ",site=\"www.example.com\",category=\"images\"} 13"));
  }
}

// With a host, every series (the info's too) begins with it, so that two hosts' servers of one
// name stay apart; the text still passes promtool.
TEST(MetricsHostTest, EverySeriesBeginsWithTheHost) {
  // Legacy mode is on so that the series under old names are covered too, and the quote in the
  // host tests the escaping of that label.
  const std::string text = metricsText(sampleView(), {.legacy = true, .host = "web\"3"});
  int status = -1;
  const std::string complaints = testing::promtoolCheck(text, &status);
  EXPECT_EQ(status, 0) << complaints << text;
  std::istringstream lines(text);
  std::string line;
  // Ends in the server label's name, so the check also fixes server as the label straight after
  // host.
  const std::string prefix = "{host=\"web\\\"3\",server=";
  int series = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++series;
    const std::size_t brace = line.find('{');
    // Has to stop the test here: compare() throws std::out_of_range when given npos as its start.
    ASSERT_NE(brace, std::string::npos) << line;
    EXPECT_EQ(line.compare(brace, prefix.size(), prefix), 0) << line;
  }
  // Keeps the loop from passing just because it met few series or none.
  EXPECT_GT(series, 50) << text;
  EXPECT_TRUE(has(text, "vostrel_up{host=\"web\\\"3\",server=\"apache2-event:127.0.0.1:8080\"} 1"))
      << text;
}

// Expected in both modes. The duration histograms are among them although the sample view records
// no durations: a family is exported even when its histogram is empty.
const std::vector<std::string> kNewNames = {"vostrel_up",
                                            "vostrel_server_info",
                                            "vostrel_server_requests_total",
                                            "vostrel_server_responses_total",
                                            "vostrel_server_sent_bytes_total",
                                            "vostrel_server_received_bytes_total",
                                            "vostrel_site_responses_total",
                                            "vostrel_site_requests_total",
                                            "vostrel_category_requests_in_flight",
                                            "vostrel_category_response_time_seconds_total",
                                            "vostrel_category_answered_requests_total",
                                            "vostrel_category_responses_total",
                                            "vostrel_server_requests_in_flight",
                                            "vostrel_site_requests_in_flight",
                                            "vostrel_server_request_duration_seconds",
                                            "vostrel_site_request_duration_seconds",
                                            "vostrel_category_request_duration_seconds"};
// Present with legacy on, absent with it off; both lists of the suite below are built from this
// one.
const std::vector<std::string> kOldNames = {
    "vostrel_server_responses_3xx_total", "vostrel_server_responses_4xx_total",
    "vostrel_site_responses_5xx_total", "vostrel_category_pending_requests"};
// Names that never existed, in either mode: a category's classes had no old name.
const std::vector<std::string> kNeverNames = {"vostrel_category_responses_3xx_total",
                                              "vostrel_category_responses_5xx_total",
                                              "vostrel_server_responses_2xx_total"};

INSTANTIATE_TEST_SUITE_P(Modes, MetricsModeTest,
                         ::testing::Values(ModeCase{"new names only", false, kNewNames,
                                                    [] {
                                                      // A copy, since the shared constant must stay as it
                                                      // is for the other mode.
                                                      auto absent = kOldNames;
                                                      absent.insert(absent.end(),
                                                                    kNeverNames.begin(),
                                                                    kNeverNames.end());
                                                      return absent;
                                                    }()},
                                           ModeCase{"legacy_metrics: both", true,
                                                    [] {
                                                      // Legacy mode adds the old names to the new ones and
                                                      // replaces none.
                                                      auto all = kNewNames;
                                                      all.insert(all.end(), kOldNames.begin(),
                                                                 kOldNames.end());
                                                      return all;
                                                    }(),
                                                    kNeverNames}),
                         vostrel::testing::NameFrom<&ModeCase::what>());

// A histogram entry, as the extension area will add one, rendered from a hand-made value.
constexpr FigureInfo kHistogramTable[] = {
    {.key = "request_duration_seconds",
     .histogram = &Figures::duration,
     .kind = Kind::kHistogram,
     .metric = "request_duration_seconds",
     .help = "Time from a request's start to its response's start.",
     .metricLevels = kSite},
};

// The bound is kept as text because it is compared with the le label exactly as rendered, "1" and
// not "1.0".
struct BucketCase {
  std::string le;
  uint64_t cumulative;
};

// The view stores each bucket's own count, while the text needs running sums: 2 up to 0.0005, 2 +
// 5 = 7 from 0.001, 7 + 1 = 8 from 1, and 8 + 4 = 12 at +Inf.
TEST(MetricsHistogram, CumulativeBucketsSumAndCount) {
  StatsView view;
  view.servers.push_back(server("web1", 1, ServerState::kAlive));
  // Refers into the view's vectors, so no server or site may be added after this line.
  Histogram& h = view.servers[0].sites[0].totals.duration;
  h.counts[0] = 2;                  // <= 100 µs
  h.counts[3] = 5;                  // (0.5 ms, 1 ms]
  h.counts[12] = 1;                 // (0.5 s, 1 s]
  // The slot after the last bound; it counts towards +Inf alone, so le="60" stays at 8.
  h.counts[kHistogramBuckets] = 4;  // above 60 s
  h.sum = 250.75;
  // Set by hand to 2 + 5 + 1 + 4, because a Prometheus histogram's _count must equal its +Inf
  // bucket.
  h.count = 12;
  const std::string text = metricsText(view, {}, kHistogramTable);
  const std::string labels = "server=\"web1\",site=\"www.example.com\"";
  const std::string name = "vostrel_site_request_duration_seconds";
  EXPECT_TRUE(has(text, "# TYPE " + name + " histogram")) << text;
  for (const BucketCase& c :
       {BucketCase{"0.0001", 2}, BucketCase{"0.00025", 2}, BucketCase{"0.0005", 2},
        BucketCase{"0.001", 7}, BucketCase{"0.5", 7}, BucketCase{"1", 8}, BucketCase{"2.5", 8},
        BucketCase{"60", 8}, BucketCase{"+Inf", 12}}) {
    EXPECT_TRUE(has(
        text, name + "_bucket{" + labels + ",le=\"" + c.le + "\"} " + std::to_string(c.cumulative)))
        << c.le << "\n"
        << text;
  }
  EXPECT_TRUE(has(text, name + "_sum{" + labels + "} 250.75")) << text;
  EXPECT_TRUE(has(text, name + "_count{" + labels + "} 12")) << text;
  // One bucket line per bound and +Inf, in ascending order.
  std::size_t buckets = 0, at = 0;
  while ((at = text.find(name + "_bucket{", at)) != std::string::npos) ++buckets, ++at;
  EXPECT_EQ(buckets, kHistogramBuckets + 1);
  int status = -1;
  const std::string complaints = testing::promtoolCheck(text, &status);
  EXPECT_EQ(status, 0) << complaints << text;
}

// The sample figures leave the duration untouched, so nothing has been observed; the series must
// still be there with the value 0 instead of being left out.
TEST(MetricsHistogram, AnEmptyHistogramHasEveryBucketAtZero) {
  StatsView view;
  view.servers.push_back(server("web1", 1, ServerState::kAlive));
  const std::string text = metricsText(view, {}, kHistogramTable);
  EXPECT_TRUE(has(text,
                  "vostrel_site_request_duration_seconds_bucket{server=\"web1\",site=\""
                  "www.example.com\",le=\"+Inf\"} 0"));
  EXPECT_TRUE(has(
      text,
      "vostrel_site_request_duration_seconds_count{server=\"web1\",site=\"www.example.com\"} 0"));
}

// The names the packaged dashboard and rules query, from the files that ship.
std::set<std::string> namesUsedBy(const std::vector<std::string>& paths,
                                  std::set<std::string>& codes) {
  std::set<std::string> names;
  // The colon is in the class so that a recorded rule's name is matched whole and can be dropped
  // below; without it the part before the colon would pass for an exported name.
  const std::regex name(R"(vostrel_[a-z0-9_:]+)");
  // The optional backslashes let one pattern read both the YAML, code="5xx", and the JSON, where
  // the quotes are escaped. Only exact matches are collected: code=~ doesn't fit the pattern.
  const std::regex code(R"(code=\\?"([0-9a-z]+)\\?")");
  for (const auto& path : paths) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Needs a name of its own, as the regex iterators point into it for as long as the loops run.
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), name), end; it != end; ++it) {
      if (it->str().find(':') == std::string::npos) names.insert(it->str());  // recorded: not ours
    }
    for (std::sregex_iterator it(s.begin(), s.end(), code), end; it != end; ++it) {
      codes.insert((*it)[1].str());
    }
  }
  return names;
}

TEST(MetricsNames, EveryNameThePackagedDashboardAndRulesUseIsExported) {
  const std::string packaging = std::string(VOSTREL_SOURCE_DIR) + "/packaging/";
  const std::vector<std::string> files = {packaging + "grafana/vostrel.json",
                                          packaging + "prometheus/vostrel.rules.yml",
                                          packaging + "prometheus/vostrel.rules.test.yml"};
  for (const auto& file : files) {
    // Checked before reading, since a file that can't be opened would add no names and so go
    // unnoticed.
    ASSERT_TRUE(std::ifstream(file)) << file << " is missing";
  }
  std::set<std::string> codes;
  const auto used = namesUsedBy(files, codes);
  // Without a single name the loop below would check nothing and pass.
  ASSERT_FALSE(used.empty());
  const std::string text = metricsText(sampleView());
  const auto exported = families(text);
  for (const auto& name : used) {
    std::string family = name;
    // A query names a histogram's samples, but the TYPE line names only the family, so
    // vostrel_site_request_duration_seconds_bucket has to be looked up without its suffix.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string base = name.substr(0, name.size() - std::strlen(suffix));
      // The suffix is dropped only if the rest is a histogram; a plain family whose name happens
      // to end in _count is looked up as it stands. count() comes first because at() throws for an
      // unknown name.
      if (name.ends_with(suffix) && exported.count(base) && exported.at(base) == "histogram") {
        family = base;
      }
    }
    EXPECT_TRUE(exported.count(family)) << name;
  }
  for (const auto& code : codes) {
    // Any one series with the code is enough, whatever its family.
    EXPECT_TRUE(text.find("code=\"" + code + "\"") != std::string::npos) << "code " << code;
  }
}

}  // namespace
}  // namespace vostrel::agent
