// agent_figures_test.cc -- the figure table against the segment's field
// tables: every field a bucket counts reaches exactly one figure of its kind,
// and every figure names what each renderer needs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/figures/figure_table.h"

namespace vostrel::agent {
namespace {

// How many figures of `kind` read `member` through `link`.
template <class Link, class Member>
int readers(Link FigureInfo::*link, Member member, Kind kind) {
  // A figure's link is a pointer to member, so `figure.*link == member` compares which field it
  // names, not a value. The kind has to match too: a counter field wired to a gauge figure counts
  // as no reader and fails the expected 1.
  int n = 0;
  for (const auto& figure : kFigureTable) {
    if (figure.*link == member && figure.kind == kind) ++n;
  }
  return n;
}

// Any tally other than kCount is expected as a gauge, so a new Tally value lands there unless it
// is given a case here.
Kind kindOf(Tally tally) { return tally == Tally::kCount ? Kind::kCounter : Kind::kGauge; }

TEST(FigureTable, EveryCounterBlockFieldReachesOneFigure) {
  int i = 0;
  for (const auto& field : kCounterFields) {
    EXPECT_EQ(readers(&FigureInfo::counterField, field.member, kindOf(field.tally)), 1)
        << "counter block field " << i;
    ++i;
  }
}

TEST(FigureTable, EveryCategoryBlockFieldReachesOneFigure) {
  int i = 0;
  for (const auto& field : kCategoryFields<CategoryBlock>) {
    EXPECT_EQ(readers(&FigureInfo::categoryField, field.member, kindOf(field.tally)), 1)
        << "category block field " << i;
    ++i;
  }
  // The seconds are reached through `secondsOf` and the link categorySeconds rather than
  // categoryField, so the loop above can't count them and they get their own check.
  EXPECT_EQ(readers(&FigureInfo::categorySeconds, &secondsOf, Kind::kCounter), 1);
}

TEST(FigureTable, EveryFigureIsWholeForEachRenderer) {
  std::set<std::string> keys, metrics;
  std::set<int> positions;
  int columns = 0;
  for (const auto& figure : kFigureTable) {
    SCOPED_TRACE(figure.key);
    // Each comparison adds 0 or 1, so a sum of 1 rules out both an entry with no source and one
    // with two.
    EXPECT_EQ(
        (figure.whole != nullptr) + (figure.seconds != nullptr) + (figure.histogram != nullptr), 1)
        << "one member: whole, seconds or a histogram";
    EXPECT_EQ(figure.histogram != nullptr, figure.kind == Kind::kHistogram);
    EXPECT_TRUE(figure.rate == nullptr || figure.whole != nullptr) << "rates are of whole counts";
    EXPECT_TRUE(figure.historyRateLevels == 0 || figure.rate != nullptr);
    EXPECT_EQ(figure.historyLevels & kCategory, 0u) << "history has no category points";
    // The mask keeps the levels exported but not present: levels of server and site with
    // metricLevels of server and category would leave the category bit.
    EXPECT_EQ(figure.metricLevels & ~figure.levels, 0u) << "exported only where it exists";
    EXPECT_TRUE(figure.kind == Kind::kCounter || figure.rate == nullptr) << "gauges have no rate";
    EXPECT_TRUE(keys.insert(figure.key).second) << "duplicate key";
    // Fatal, unlike the checks above, because the metric name is made into a std::string below,
    // which must not be given null.
    ASSERT_NE(figure.metric, nullptr);
    ASSERT_NE(figure.help, nullptr);
    // One series per level, metric and label (a family may take its levels from several
    // entries).
    const std::string code = std::string(figure.code ? figure.code : "") + "," +
                             (figure.protocol ? figure.protocol : "");
    for (unsigned level : {kServer, kSite, kCategory}) {
      if (!(figure.metricLevels & level)) continue;
      const std::string at = "@" + std::to_string(level);
      EXPECT_TRUE(metrics.insert(std::string(figure.metric) + "{" + code + "}" + at).second)
          << "duplicate series";
      if (figure.legacyMetric) {
        EXPECT_TRUE(metrics.insert(figure.legacyMetric + at).second) << "duplicate legacy metric";
      }
    }
    for (const char* name : {figure.metric, figure.legacyMetric}) {
      if (!name) continue;
      const std::string metric = name;
      const bool total = metric.size() > 6 && metric.ends_with("_total");
      EXPECT_EQ(total, figure.kind == Kind::kCounter)
          << metric << ": counters and only counters end in _total";
    }
    // The entries of one family agree on what they are.
    for (const auto& other : kFigureTable) {
      if (std::string(other.metric) != figure.metric) continue;
      EXPECT_EQ(other.kind, figure.kind) << other.key;
      EXPECT_EQ(other.code == nullptr, figure.code == nullptr) << other.key;
    }
    for (const Column* column : {&figure.column, &figure.rateColumn}) {
      // Position 0 means the figure has no such column; real positions start at 1.
      if (column->position == 0) continue;
      ++columns;
      EXPECT_TRUE(positions.insert(column->position).second) << "two columns at one place";
      ASSERT_NE(column->head, nullptr);
      EXPECT_GE(column->width, static_cast<int>(std::string(column->head).size()));
    }
    EXPECT_TRUE(figure.column.position == 0 || figure.whole != nullptr) << "columns show counts";
    EXPECT_TRUE(figure.rateColumn.position == 0 || figure.rate != nullptr);
  }
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(*positions.begin(), 1);
  // Positions are distinct and start at 1, so the largest equals the count only when none is
  // missing: 1, 2, 4 gives three columns but a largest of 4.
  EXPECT_EQ(*positions.rbegin(), columns) << "columns 1 to n without a gap";
}

}  // namespace
}  // namespace vostrel::agent
