// totals.cc -- adding consumed buckets into a server's totals.
#include "agent/totals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vostrel::agent {
namespace {

int64_t count(int32_t value) { return static_cast<int64_t>(static_cast<uint32_t>(value)); }
int64_t level(int32_t value) { return value < 0 ? 0 : value; }

void addBlock(Figures& to, const CounterBlock& from) {
  to.connections += count(from.connections);
  to.requests += count(from.requests);
  to.sentBytes += count(from.bytesSent);
  to.receivedBytes += count(from.bytesReceived);
  to.errors += count(from.errors);
  to.aborted += count(from.aborted);
  to.status3xx += count(from.status3xx);
  to.status4xx += count(from.status4xx);
  to.status5xx += count(from.status5xx);
}

void addCategory(Figures& to, const CategoryBlock& from) {
  to.sentBytes += count(from.bytesSent);
  to.requests += count(from.requests);
  to.errors += count(from.errors);
  to.aborted += count(from.aborted);
  if (std::isfinite(from.responseTime) && from.responseTime > 0)
    to.responseTime += from.responseTime;
}

int clamped(int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); }

}  // namespace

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

ServerTotals::SiteCounts& ServerTotals::site(const std::string& name) {
  for (auto& entry : sites_) {
    if (entry.name == name) return entry;
  }
  sites_.push_back(SiteCounts{name, {}, {}});
  return sites_.back();
}

int64_t ServerTotals::pendingOf(const std::string& site, const std::string& category) const {
  int64_t sum = 0;
  for (const auto& bucket : levels_) {
    auto it = bucket.pending.find({site, category});
    if (it != bucket.pending.end()) sum += it->second;
  }
  return sum;
}

void ServerTotals::absorb(int bucket, const BucketReading& reading, const ConfigInfo& config) {
  if (bucket < 0 || static_cast<std::size_t>(bucket) >= levels_.size()) return;
  BucketLevels& levels = levels_[static_cast<std::size_t>(bucket)];
  const int sites = clamped(config.numSites, kMaxSites);
  if (reading.global) {
    addBlock(global_, reading.data.globalCounters);
    levels.open = level(reading.data.globalCounters.activeConnections);
  }
  if (reading.site) {
    levels.siteOpen.clear();
    for (int s = 0; s < sites; ++s) {
      std::string name = siteName(config, s);
      addBlock(site(name).counts, reading.data.siteCounters[s]);
      levels.siteOpen[name] = level(reading.data.siteCounters[s].activeConnections);
    }
  }
  if (reading.category) {
    levels.pending.clear();
    for (int s = 0; s < sites; ++s) {
      std::string name = siteName(config, s);
      SiteCounts& counts = site(name);
      for (int c = 0; c < clamped(config.numSiteCategories[s], kMaxCategories); ++c) {
        std::string category = categoryName(config, s, c);
        const CategoryBlock& block = reading.data.categoryCounters[s][c];
        addCategory(counts.category(category).counts, block);
        levels.pending[{name, category}] = level(block.pending);
      }
    }
  }
  // Requests answered below class 4 are the ones whose times are summed:
  // those counted, less errors, aborts and those still waiting. The figure
  // never goes back, so it can be exported as a counter.
  for (auto& site : sites_) {
    for (auto& [name, category] : site.categories) {
      const Figures& f = category.counts;
      int64_t answered = f.requests - f.errors - f.aborted - pendingOf(site.name, name);
      category.answered = std::max(category.answered, answered);
    }
  }
}

void ServerTotals::clearLevels() {
  for (auto& bucket : levels_) bucket = BucketLevels{};
}

ServerFigures ServerTotals::figures() const {
  ServerFigures out;
  out.figures = global_;
  for (const auto& bucket : levels_) out.figures.open += bucket.open;
  for (const auto& site : sites_) {
    SiteFigures sf;
    sf.name = site.name;
    sf.figures = site.counts;
    for (const auto& bucket : levels_) {
      auto it = bucket.siteOpen.find(site.name);
      if (it != bucket.siteOpen.end()) sf.figures.open += it->second;
    }
    for (const auto& [name, category] : site.categories) {
      CategoryFigures cf;
      cf.name = name;
      cf.figures = category.counts;
      cf.figures.answered = category.answered;
      cf.figures.pending = pendingOf(site.name, name);
      sf.figures.responseTime += cf.figures.responseTime;
      sf.figures.answered += cf.figures.answered;
      sf.figures.pending += cf.figures.pending;
      sf.categories.push_back(std::move(cf));
    }
    out.figures.responseTime += sf.figures.responseTime;
    out.figures.answered += sf.figures.answered;
    out.figures.pending += sf.figures.pending;
    out.sites.push_back(std::move(sf));
  }
  return out;
}

}  // namespace vostrel::agent
