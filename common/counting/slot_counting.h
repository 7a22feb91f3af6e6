// slot_counting.h -- small helpers for one slot's counters, shared by every code that counts.
//
// Every change goes through common/counting/counting.h, so the monitor thread may take the counters
// at any time. Site and category numbers read from a RequestInfo are checked against the record's
// bounds before use. Header-only; no allocation, no lock.
#pragma once

#include <cstdint>

#include "common/counting/counting.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

// The slot's site block, or null when `site` names none.
inline CounterBlock* siteBlock(WorkingResult& result, int32_t site) {
  return site >= 0 && site < kMaxSites ? &result.siteCounters[site] : nullptr;
}

// Number of usable entries of request.categories.
inline int32_t matchedCategoryCount(const RequestInfo& request) {
  int32_t count = request.numCategories;
  if (count < 0) return 0;
  return count > kMaxCategories ? kMaxCategories : count;
}

// The block (site, entry `i` of the request's categories), or null when out of bounds.
inline WorkingCategoryBlock* categoryBlock(WorkingResult& result, int32_t site,
                                           const RequestInfo& request, int32_t i) {
  int32_t category = request.categories[i];
  if (site < 0 || site >= kMaxSites || category < 0 || category >= kMaxCategories) return nullptr;
  return &result.categoryCounters[site][category];
}

inline void markAllUpdated(WorkingResult& result) {
  countSet(result.globalUpdated, 1);
  countSet(result.categoryUpdated, 1);
  countSet(result.siteUpdated, 1);
}

// Counters are 32-bit in the shared layout; larger transfers wrap like the counters do.
inline int32_t byteCount(long long bytes) { return static_cast<int32_t>(bytes); }

}  // namespace vostrel
