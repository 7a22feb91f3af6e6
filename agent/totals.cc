// totals.cc -- adding consumed buckets into a server's totals.
#include "agent/totals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vostrel::agent {
namespace {

// Adds up what is read from a server's buckets and assembles the figures to report. absorb treats
// the two kinds of figure differently: counters are added to lasting totals, while gauges replace
// what levels_ held for that bucket. figures() then joins the totals with the gauges summed over
// the buckets, and fills in from the categories what the upper blocks do not count. kFigureTable
// steers these steps. Sites and categories are found by name, so totals follow a name even if its
// index changes. A reading absorbed twice is counted twice.
int64_t count(int32_t value) { return static_cast<int64_t>(static_cast<uint32_t>(value)); }
// A gauge below zero reads as 0, whereas count() takes the same bits as unsigned: -1 gives 0 here
// and 4294967295 there.
int64_t level(int32_t value) { return value < 0 ? 0 : value; }

// A bucket's counts added into the totals, by the figure table.
void addCounts(Figures& to, const CounterBlock& from) {
  for (const auto& figure : kFigureTable) {
    if (figure.kind == Kind::kCounter && figure.counterField) {
      to.*figure.whole += count(from.*figure.counterField);
    }
  }
}

void addCounts(Figures& to, const CategoryBlock& from) {
  for (const auto& figure : kFigureTable) {
    if (figure.kind != Kind::kCounter) continue;
    if (figure.categoryField) to.*figure.whole += count(from.*figure.categoryField);
    if (figure.categorySeconds) {
      const double seconds = figure.categorySeconds(from);
      // The sum is lasting, so a single NaN or infinity added to it would spoil it for good.
      if (std::isfinite(seconds) && seconds > 0) to.*figure.seconds += seconds;
    }
  }
}

// A bucket's gauges as they stand.
template <class Block, class Member>
Figures levelsOf(const Block& from, Member FigureInfo::*field) {
  // The member pointer passed in selects the table column that fits the block's type; figures that
  // are not gauges, or that the block lacks, keep their defaults.
  Figures levels;
  for (const auto& figure : kFigureTable) {
    if (figure.kind == Kind::kGauge && figure.*field) {
      levels.*figure.whole = level(from.*(figure.*field));
    }
  }
  return levels;
}

void addGauges(Figures& to, const Figures& from) {
  for (const auto& figure : kFigureTable) {
    if (figure.kind == Kind::kGauge) addFigure(figure, to, from);
  }
}

// What the server's and sites' blocks do not count is their categories' sum.
void addFromBelow(Figures& to, const Figures& from) {
  for (const auto& figure : kFigureTable) {
    // Figures with a counterField were already taken from the upper block itself; adding them here
    // too would count them twice.
    if (!figure.counterField) addFigure(figure, to, from);
  }
}

// Counts from the configuration bound loops over fixed-size arrays, so -3 becomes 0 and anything
// above the limit becomes the limit.
int clamped(int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); }

}  // namespace

std::string siteName(const ConfigInfo& config, int s) {
  // strnlen stops at the array's size, so a name that fills it without a terminating NUL is not
  // read past its end. An unnamed site at index 2 is called "site2".
  std::string name(config.siteNames[s], strnlen(config.siteNames[s], kNameSize));
  return name.empty() ? "site" + std::to_string(s) : name;
}

std::string categoryName(const ConfigInfo& config, int s, int c) {
  const char* text = config.siteCategories[s][c].reserved;
  std::string name(text, strnlen(text, kReservedSize));
  return name.empty() ? "category" + std::to_string(c) : name;
}

ServerTotals::CategoryCounts& ServerTotals::SiteCounts::category(const std::string& name) {
  for (auto& entry : categories) {
    if (entry.first == name) return entry.second;
  }
  // New names go at the end, so categories are reported in the order they were first seen.
  categories.emplace_back(name, CategoryCounts{});
  return categories.back().second;
}

ServerTotals::SiteCounts& ServerTotals::site(const std::string& name) {
  for (auto& entry : sites_) {
    if (entry.name == name) return entry;
  }
  sites_.push_back(SiteCounts{name, {}, {}});
  return sites_.back();
}

Figures ServerTotals::categoryLevels(const std::string& site, const std::string& category) const {
  Figures sum;
  for (const auto& bucket : levels_) {
    auto it = bucket.categories.find({site, category});
    // A bucket that has no entry for this category simply adds nothing.
    if (it != bucket.categories.end()) addGauges(sum, it->second);
  }
  return sum;
}

void ServerTotals::absorb(int bucket, const BucketReading& reading, const ConfigInfo& config) {
  if (bucket < 0 || static_cast<std::size_t>(bucket) >= levels_.size()) return;
  BucketLevels& levels = levels_[static_cast<std::size_t>(bucket)];
  const int sites = clamped(config.numSites, kMaxSites);
  // Each part of a reading is optional; a part that is absent leaves both its totals and its
  // previous gauges untouched.
  if (reading.global) {
    addCounts(global_, reading.data.globalCounters);
    levels.global = levelsOf(reading.data.globalCounters, &FigureInfo::counterField);
  }
  if (reading.site) {
    // Emptied first, so that a site no longer in the configuration leaves no stale gauges in this
    // bucket. Its counts stay in sites_.
    levels.sites.clear();
    for (int s = 0; s < sites; ++s) {
      std::string name = siteName(config, s);
      addCounts(site(name).counts, reading.data.siteCounters[s]);
      levels.sites[name] = levelsOf(reading.data.siteCounters[s], &FigureInfo::counterField);
    }
  }
  if (reading.category) {
    levels.categories.clear();
    for (int s = 0; s < sites; ++s) {
      std::string name = siteName(config, s);
      SiteCounts& counts = site(name);
      for (int c = 0; c < clamped(config.numSiteCategories[s], kMaxCategories); ++c) {
        std::string category = categoryName(config, s, c);
        const CategoryBlock& block = reading.data.categoryCounters[s][c];
        addCounts(counts.category(category).counts, block);
        levels.categories[{name, category}] = levelsOf(block, &FigureInfo::categoryField);
      }
    }
  }
  // Requests answered below class 4 are the ones whose times are summed:
  // those counted, less errors, aborts and those still waiting. The figure
  // never goes back, so it can be exported as a counter.
  for (auto& site : sites_) {
    for (auto& [name, category] : site.categories) {
      const Figures& f = category.counts;
      // With 100 requests, 3 errors, 2 aborted and 5 pending, answered is 90. Pending is summed
      // over all buckets because the counts are too.
      int64_t answered =
          f.requests - f.errors - f.aborted - categoryLevels(site.name, name).pending;
      // If pending then rises to 8 with the rest unchanged, the formula gives 87 and the stored 90
      // stays.
      category.answered = std::max(category.answered, answered);
    }
  }
}

void ServerTotals::clearLevels() {
  // Drops the gauges only: the number of buckets, which absorb checks against, and the accumulated
  // counts remain.
  for (auto& bucket : levels_) bucket = BucketLevels{};
}

ServerFigures ServerTotals::figures() const {
  ServerFigures out;
  out.figures = global_;
  for (const auto& bucket : levels_) addGauges(out.figures, bucket.global);
  for (const auto& site : sites_) {
    SiteFigures sf;
    sf.name = site.name;
    sf.figures = site.counts;
    for (const auto& bucket : levels_) {
      auto it = bucket.sites.find(site.name);
      if (it != bucket.sites.end()) addGauges(sf.figures, it->second);
    }
    for (const auto& [name, category] : site.categories) {
      CategoryFigures cf;
      cf.name = name;
      cf.figures = category.counts;
      cf.figures.answered = category.answered;
      // Gauges must be in the category's figures before addFromBelow passes them up to the site,
      // and the site must be complete before it is added to the server.
      addGauges(cf.figures, categoryLevels(site.name, name));
      addFromBelow(sf.figures, cf.figures);
      sf.categories.push_back(std::move(cf));
    }
    addFromBelow(out.figures, sf.figures);
    out.sites.push_back(std::move(sf));
  }
  return out;
}

}  // namespace vostrel::agent
