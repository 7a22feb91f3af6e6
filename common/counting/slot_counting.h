// slot_counting.h -- small helpers for one slot's counters, shared by every code that counts.
//
// Every change goes through common/counting/counting.h, so the monitor thread may take the counters
// at any time. Site and category numbers read from a RequestInfo are checked against the record's
// bounds before use; the block handed out is marked changed. Header-only; no allocation, no lock.
#pragma once

#include <cstdint>

#include "common/counting/counting.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

// Marks a block as about to change, for the serving thread's flush of changed blocks only
// (flush.h). A plain byte store: the flush takes the mark by exchange.
inline void markChanged(uint8_t& mark) { __atomic_store_n(&mark, uint8_t{1}, __ATOMIC_RELAXED); }

// The slot's site block, marked changed, or null when `site` names none.
inline CounterBlock* siteBlock(WorkingResult& result, int32_t site) {
  if (site < 0 || site >= kMaxSites) return nullptr;
  markChanged(result.siteChanged[site]);
  return &result.siteCounters[site];
}

// Number of usable entries of request.categories.
inline int32_t matchedCategoryCount(const RequestInfo& request) {
  int32_t count = request.numCategories;
  if (count < 0) return 0;
  return count > kMaxCategories ? kMaxCategories : count;
}

// The block (site, entry `i` of the request's categories), marked changed, or null when out
// of bounds. The block's mark goes before its row's, the order the flush takes them back in.
inline WorkingCategoryBlock* categoryBlock(WorkingResult& result, int32_t site,
                                           const RequestInfo& request, int32_t i) {
  int32_t category = request.categories[i];
  if (site < 0 || site >= kMaxSites || category < 0 || category >= kMaxCategories) return nullptr;
  markChanged(result.categoryChanged[site][category]);
  markChanged(result.categoriesChanged[site]);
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
