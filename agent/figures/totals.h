// totals.h -- a server's monotonic totals, built from consumed buckets, and
// the figures shown for the server, its sites and their categories.
//
// Counters only ever grow: each consumed bucket part holds the counts since
// the previous consumption, read as unsigned 32-bit values and added into
// 64-bit totals. Sites and categories are kept by name (the segment's own
// block names them), so a reordered configuration does not mix them up.
// Levels (open connections, pending requests) are gauges: for each bucket the
// agent keeps the value of the last consumption in which that part was
// flagged, and a figure is the sum over the buckets.
//
// Thread-safety: none; the daemon guards a ServerTotals with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/figures/figure_table.h"
#include "agent/reading/segment.h"
#include "common/layout/records.h"

namespace vostrel::agent {

struct CategoryFigures {
  std::string name;
  Figures figures;
};

struct SiteFigures {
  std::string name;
  Figures figures;
  std::vector<CategoryFigures> categories;
};

struct ServerFigures {
  Figures figures;
  std::vector<SiteFigures> sites;
};

// The names a segment's block gives site s and its category c; a nameless
// entry is called "site<s>" or "category<c>".
std::string siteName(const ConfigInfo& config, int s);
std::string categoryName(const ConfigInfo& config, int s, int c);

// What the server counted and none of its sites did: the requests that matched no site, their
// connections, bytes, status classes and response-time histogram, the connections open and the
// requests in flight without a site. Exact, as a request counts at one site at most and every
// site count is also the server's; a figure the sites exceed (their blocks flushed a moment
// before the server's) is 0. Figures without a share of their own (countedWithoutSite) are 0.
Figures noSiteFigures(const ServerFigures& figures);

// The largest count or level an extension word may hold for one consumption (a fraction of
// 2^64, so that summing a block's words cannot overflow), and the longest a response may have
// taken on average, with one response of slack for a count flushed before its time.
inline constexpr uint64_t kMaxExtensionCount = uint64_t{1} << 40;
inline constexpr uint64_t kMaxResponseNanos = 86'400'000'000'000;  // a day

// Why a block of an extension bucket is not believed; empty when it is.
std::string extensionBlockProblem(const ExtensionBlock& block);

class ServerTotals {
 public:
  explicit ServerTotals(int buckets) : levels_(static_cast<std::size_t>(buckets)) {}

  // Adds one bucket reading; `config` is the segment's block, which names
  // the sites and categories the bucket's indices stand for. The extension
  // bucket's words are untrusted: a block with a count above kMaxExtensionCount
  // or a summed time absurd for its count adds none of its counts this time,
  // and the answer says what was dropped (empty when nothing was); levels are
  // clamped to 0..kMaxExtensionCount.
  std::string absorb(int bucket, const BucketReading& reading, const ConfigInfo& config);

  // A stopped server has nothing open or pending any more.
  void clearLevels();

  // Adds the counters of `saved` (totals kept across an agent restart, or a previous run's of
  // the same server) to these; what is derived from the categories follows from theirs.
  void restore(const ServerFigures& saved);

  ServerFigures figures() const;

 private:
  struct CategoryCounts {
    Figures counts;
    int64_t answered = 0;  // never decreases
  };
  struct SiteCounts {
    std::string name;
    Figures counts;
    std::vector<std::pair<std::string, CategoryCounts>> categories;
    CategoryCounts& category(const std::string& name);
  };
  // The gauges of one bucket's last flagged consumption, per level.
  struct BucketLevels {
    Figures global;
    std::map<std::string, Figures> sites;
    std::map<std::pair<std::string, std::string>, Figures> categories;
    // The extension's in-flight levels, as last read (every consumption reads them).
    int64_t inFlight = 0;
    std::map<std::string, int64_t> siteInFlight;
    std::map<std::pair<std::string, std::string>, int64_t> categoryInFlight;
  };
  std::string absorbExtension(BucketLevels& levels, const ExtensionBucket& bucket,
                              const ConfigInfo& config);
  SiteCounts& site(const std::string& name);
  Figures categoryLevels(const std::string& site, const std::string& category) const;

  Figures global_;
  std::vector<SiteCounts> sites_;
  std::vector<BucketLevels> levels_;
};

}  // namespace vostrel::agent
