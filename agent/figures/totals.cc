// totals.cc -- adding consumed buckets into a server's totals.
#include "agent/figures/totals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vostrel::agent {
namespace {

// Adds consumed buckets into running totals kept by name for a server, its sites and their
// categories, and composes the shown figures from them. absorb() adds a bucket's counts but
// replaces its gauges in levels_, so a level is not summed over time. figures() adds the buckets'
// gauges to the counts and sums from the categories what the upper blocks do not count. restore()
// feeds saved figures back into the same totals. Counter words are read as unsigned: -1 adds
// 4294967295 instead of subtracting 1.
int64_t count(int32_t value) { return static_cast<int64_t>(static_cast<uint32_t>(value)); }
// Unlike a counter, a gauge has no use for the upper half of the word, so a negative level counts
// as 0.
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
      // One NaN or infinity would stay in the sum for good, so such a time is left out, as is a
      // negative one.
      if (std::isfinite(seconds) && seconds > 0) to.*figure.seconds += seconds;
    }
  }
}

// A bucket's gauges as they stand.
template <class Block, class Member>
Figures levelsOf(const Block& from, Member FigureInfo::*field) {
  // The field passed in selects the block's column of the table. Gauges without that field stay 0,
  // among them inFlight, which the callers add from the extension's levels.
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
  // In the table as it stands this picks response time, answered requests and pending requests.
  // The lower level must be complete before the call, since its values are copied as they are at
  // that moment.
  for (const auto& figure : kFigureTable) {
    if (!figure.counterField && !fromExtension(figure) && !derivedFigure(figure)) {
      addFigure(figure, to, from);
    }
  }
}

// What a 64-bit byte total adds beyond the 32-bit word of the same bytes: the word's lost wraps.
// Believed only when the two agree modulo 2^32 and the total is not absurd; else the word alone.
int64_t wrapsBeyond(int32_t word, uint64_t total) {
  constexpr uint64_t kMaxByteTotal = uint64_t{1} << 56;  // 64 PiB between two readings
  const uint64_t narrow = static_cast<uint32_t>(word);
  // The word itself was already added by count(), so only whole multiples of 2^32 are returned. A
  // word of 5 with a total of 4294967301 gives 4294967296; with a total of 4294967302 the two
  // disagree and the result is 0.
  if (total < narrow || total > kMaxByteTotal || ((total - narrow) & 0xffffffffu) != 0) return 0;
  return static_cast<int64_t>(total - narrow);
}

void addWraps(Figures& to, int32_t sent, int32_t received, const ExtensionBytes& total) {
  to.sentBytes += wrapsBeyond(sent, total.sent);
  to.receivedBytes += wrapsBeyond(received, total.received);
}

// Bounds a count taken from the configuration before it limits a loop over fixed arrays: -1 gives
// 0, and anything above the limit gives the limit.
int clamped(int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); }

int64_t extensionLevel(int64_t value) {
  return std::clamp<int64_t>(value, 0, static_cast<int64_t>(kMaxExtensionCount));
}

// A believed extension block's counts added at one level: every class of a category, and at the
// server and the sites the classes their result records do not count.
void addExtension(Figures& to, const ExtensionBlock& from, bool category) {
  for (const auto& figure : kFigureTable) {
    // A counterField means the result records already count this class for the server and its
    // sites. Adding the extension's count there too would count each response twice.
    if (figure.extensionStatus >= 0 && (category || !figure.counterField)) {
      to.*figure.whole += static_cast<int64_t>(from.responses[figure.extensionStatus]);
    }
    if (figure.extensionHttp2) to.*figure.whole += static_cast<int64_t>(from.http2Requests);
    if (figure.histogram) {
      Histogram& h = to.*figure.histogram;
      for (std::size_t i = 0; i < h.counts.size(); ++i) {
        h.counts[i] += from.duration.counts[i];
        // The total is built from the buckets, so count and counts cannot drift apart.
        h.count += from.duration.counts[i];
      }
      h.sum += static_cast<double>(from.duration.sumNanos) / 1e9;
    }
  }
}

int64_t shareLeft(int64_t whole, int64_t parts) { return whole > parts ? whole - parts : 0; }

}  // namespace

// Sums over the sites each figure that the server counts itself, then takes that sum from the
// server's value. With 100 requests at the server and 60 and 30 at two sites, 10 are left.
// Differences stop at 0. HTTP/1.x is derived at the end from the remaining requests, not
// subtracted by itself.
Figures noSiteFigures(const ServerFigures& figures) {
  Figures sites;
  for (const auto& site : figures.sites) {
    for (const auto& figure : kFigureTable) {
      if (countedWithoutSite(figure) && !derivedFigure(figure))
        addFigure(figure, sites, site.figures);
    }
  }
  const Figures& server = figures.figures;
  Figures out;
  for (const auto& figure : kFigureTable) {
    if (!countedWithoutSite(figure) || derivedFigure(figure)) continue;
    if (figure.histogram) {
      const Histogram& whole = server.*figure.histogram;
      const Histogram& parts = sites.*figure.histogram;
      Histogram& left = out.*figure.histogram;
      for (std::size_t i = 0; i < left.counts.size(); ++i) {
        left.counts[i] = whole.counts[i] > parts.counts[i] ? whole.counts[i] - parts.counts[i] : 0;
        left.count += left.counts[i];
      }
      // Without a response left, a remainder of summed time would belong to nothing, so it is
      // dropped.
      left.sum = left.count > 0 ? std::max(0.0, whole.sum - parts.sum) : 0;
    } else if (figure.whole) {
      out.*figure.whole = shareLeft(server.*figure.whole, sites.*figure.whole);
    }
  }
  deriveFigures(out);
  return out;
}

std::string extensionBlockProblem(const ExtensionBlock& block) {
  for (uint64_t value : block.responses) {
    if (value > kMaxExtensionCount) return "a response count of " + std::to_string(value);
  }
  if (block.http2Requests > kMaxExtensionCount) {
    return "an HTTP/2 request count of " + std::to_string(block.http2Requests);
  }
  uint64_t count = 0;
  for (uint64_t value : block.duration.counts) {
    if (value > kMaxExtensionCount) return "a duration count of " + std::to_string(value);
    count += value;
  }
  using Wide = unsigned __int128;
  // The limit grows with the number of responses, with room for one beyond those counted, so a
  // block with no counts may still carry up to kMaxResponseNanos. The product is formed in 128
  // bits because it could wrap in 64.
  if (Wide{block.duration.sumNanos} > Wide{count + 1} * kMaxResponseNanos) {
    return "a summed time of " + std::to_string(block.duration.sumNanos) + " ns for " +
           std::to_string(count) + " responses";
  }
  return {};
}

// Checks and adds each block by itself, so an implausible one loses its own counts and no others.
// The result names the first block dropped, or is empty. In-flight levels are taken even from a
// dropped block, since they are clamped separately.
std::string ServerTotals::absorbExtension(BucketLevels& levels, const ExtensionBucket& bucket,
                                          const ConfigInfo& config) {
  std::string dropped;
  auto take = [&](Figures& to, const ExtensionBlock& block, bool category,
                  const std::string& where) {
    if (std::string problem = extensionBlockProblem(block); !problem.empty()) {
      if (dropped.empty()) dropped = where + ": " + problem;
      return;
    }
    addExtension(to, block, category);
  };
  take(global_, bucket.global, false, "the server's block");
  levels.inFlight = extensionLevel(bucket.global.inFlight);
  levels.siteInFlight.clear();
  levels.categoryInFlight.clear();
  const int sites = clamped(config.numSites, kMaxSites);
  for (int s = 0; s < sites; ++s) {
    const std::string name = siteName(config, s);
    SiteCounts& counts = site(name);
    take(counts.counts, bucket.sites[s], false, "site " + name);
    levels.siteInFlight[name] = extensionLevel(bucket.sites[s].inFlight);
    for (int c = 0; c < clamped(config.numSiteCategories[s], kMaxCategories); ++c) {
      const std::string category = categoryName(config, s, c);
      const ExtensionBlock& block = bucket.categories[s][c];
      std::string where = "category ";
      where.append(name).append("/").append(category);
      take(counts.category(category).counts, block, true, where);
      levels.categoryInFlight[{name, category}] = extensionLevel(block.inFlight);
    }
  }
  return dropped;
}

// The length is bounded because a name that fills its array may have no terminator. An unnamed
// slot is called by its index, so slot 3 becomes "site3".
std::string siteName(const ConfigInfo& config, int s) {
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
  categories.emplace_back(name, CategoryCounts{});
  return categories.back().second;
}

// Totals are found by name and not by index, so a site that moves to another slot keeps its
// counts. An unknown name starts a new entry at zero.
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
    if (it != bucket.categories.end()) addGauges(sum, it->second);
    if (auto in = bucket.categoryInFlight.find({site, category});
        in != bucket.categoryInFlight.end()) {
      sum.inFlight += in->second;
    }
  }
  return sum;
}

// A bucket number outside levels_ is ignored and gives an empty result. Parts not marked as read
// add nothing and keep their earlier levels. Otherwise the result is the problem reported by
// absorbExtension(), if any.
std::string ServerTotals::absorb(int bucket, const BucketReading& reading,
                                 const ConfigInfo& config) {
  if (bucket < 0 || static_cast<std::size_t>(bucket) >= levels_.size()) return {};
  BucketLevels& levels = levels_[static_cast<std::size_t>(bucket)];
  const int sites = clamped(config.numSites, kMaxSites);
  const ExtensionBytesBucket* wide = reading.bytes.get();
  if (reading.global) {
    addCounts(global_, reading.data.globalCounters);
    if (wide) {
      addWraps(global_, reading.data.globalCounters.bytesSent,
               reading.data.globalCounters.bytesReceived, wide->global);
    }
    levels.global = levelsOf(reading.data.globalCounters, &FigureInfo::counterField);
  }
  if (reading.site) {
    // The maps are rebuilt from this reading, so a site that is no longer configured does not
    // leave its old level behind.
    levels.sites.clear();
    for (int s = 0; s < sites; ++s) {
      std::string name = siteName(config, s);
      const CounterBlock& block = reading.data.siteCounters[s];
      addCounts(site(name).counts, block);
      if (wide) addWraps(site(name).counts, block.bytesSent, block.bytesReceived, wide->sites[s]);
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
        if (wide)
          addWraps(counts.category(category).counts, block.bytesSent, 0, wide->categories[s][c]);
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
      // Pending is summed over all buckets, so this must follow the replacement of the levels
      // above. With 100 requests, 5 errors, 1 aborted and 4 pending the result is 90; if pending
      // then rises to 7 with nothing else changed, 87 is computed and 90 is kept.
      int64_t answered =
          f.requests - f.errors - f.aborted - categoryLevels(site.name, name).pending;
      category.answered = std::max(category.answered, answered);
    }
  }
  return reading.extension ? absorbExtension(levels, *reading.extension, config) : std::string();
}

void ServerTotals::restore(const ServerFigures& saved) {
  // Each level keeps what its own blocks count; the rest is summed from below in figures().
  auto copy = [](Figures& to, const Figures& from, bool category) {
    for (const auto& figure : kFigureTable) {
      // Levels describe live buckets and come back with the next readings.
      if (figure.kind == Kind::kGauge) continue;
      // Saved upper figures already contain sums from their categories. Copying those too would
      // count them twice once figures() sums again.
      const bool counted =
          fromExtension(figure) || (category ? (figure.categoryField || figure.categorySeconds ||
                                                figure.extensionStatus >= 0)
                                             : figure.counterField != nullptr);
      if (counted) addFigure(figure, to, from);
    }
  };
  copy(global_, saved.figures, false);
  for (const auto& s : saved.sites) {
    SiteCounts& counts = site(s.name);
    copy(counts.counts, s.figures, false);
    for (const auto& c : s.categories) {
      CategoryCounts& category = counts.category(c.name);
      copy(category.counts, c.figures, true);
      // Kept beside the counts as a high-water mark, so copy() does not cover it.
      category.answered += c.figures.answered;
    }
  }
}

// Drops the gauges of every bucket, in-flight ones included, while the counts stay.
void ServerTotals::clearLevels() {
  for (auto& bucket : levels_) bucket = BucketLevels{};
}

ServerFigures ServerTotals::figures() const {
  ServerFigures out;
  out.figures = global_;
  for (const auto& bucket : levels_) {
    addGauges(out.figures, bucket.global);
    out.figures.inFlight += bucket.inFlight;
  }
  for (const auto& site : sites_) {
    SiteFigures sf;
    sf.name = site.name;
    sf.figures = site.counts;
    for (const auto& bucket : levels_) {
      auto it = bucket.sites.find(site.name);
      if (it != bucket.sites.end()) addGauges(sf.figures, it->second);
      if (auto in = bucket.siteInFlight.find(site.name); in != bucket.siteInFlight.end()) {
        sf.figures.inFlight += in->second;
      }
    }
    for (const auto& [name, category] : site.categories) {
      CategoryFigures cf;
      cf.name = name;
      cf.figures = category.counts;
      // Must be set before addFromBelow(), which carries it up to the site and from there to the
      // server.
      cf.figures.answered = category.answered;
      addGauges(cf.figures, categoryLevels(site.name, name));
      addFromBelow(sf.figures, cf.figures);
      deriveFigures(cf.figures);
      sf.categories.push_back(std::move(cf));
    }
    // Runs after the category loop, when the site holds its full sums, and before the site is
    // moved into the result.
    addFromBelow(out.figures, sf.figures);
    deriveFigures(sf.figures);
    out.sites.push_back(std::move(sf));
  }
  // Derived last, from final requests and HTTP/2 counts; addFromBelow() skips derived figures, so
  // no level inherits one.
  deriveFigures(out.figures);
  return out;
}

}  // namespace vostrel::agent
