// working_record.h -- a process's own counting record (one per connection slot).
//
// It holds the same counters as a bucket (ResultStruct) but with natural
// alignment, so that every counter, the double included, can be taken with a
// single atomic exchange by the flushing thread while request threads count;
// and marks of the blocks that changed, for the serving thread's flush.
// It never leaves the process: flushes add it into a ResultStruct bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "common/layout/records.h"

namespace vostrel {

struct WorkingCategoryBlock {
  int32_t bytesSent;
  int32_t requests;
  int32_t errors;
  int32_t aborted;
  int32_t pending;  // level, not a count
  int32_t unused;   // keeps responseTime on an 8-byte boundary
  double responseTime;
};

// How many times each 32-bit byte word of a working record passed 2^32 since the flush last
// took it: with the word, the exact figure a flush adds to the 64-bit byte totals, however
// many bytes one slot moves between two flushes. Counts, taken like the words.
struct WorkingByteCarries {
  int32_t globalSent;
  int32_t globalReceived;
  int32_t siteSent[kMaxSites];
  int32_t siteReceived[kMaxSites];
  int32_t categorySent[kMaxSites][kMaxCategories];
};

struct alignas(64) WorkingResult {
  CounterBlock globalCounters;
  CounterBlock siteCounters[kMaxSites];
  WorkingCategoryBlock categoryCounters[kMaxSites][kMaxCategories];
  int32_t categoryUpdated;
  int32_t siteUpdated;
  int32_t globalUpdated;
  int32_t semId;  // unused in working records; kept so both record types read alike
  // Blocks the hooks may have changed since the serving thread's last flush (1: marked), so
  // that flush walks only those; every other flush walks the whole record.
  uint8_t siteChanged[kMaxSites];
  uint8_t categoriesChanged[kMaxSites];  // some block of the site's row is marked
  uint8_t categoryChanged[kMaxSites][kMaxCategories];
  WorkingByteCarries carries;
};

static_assert(alignof(WorkingCategoryBlock) == 8);
static_assert(sizeof(WorkingCategoryBlock) == 32);

constexpr const auto& fieldsOf(const WorkingCategoryBlock&) {
  return kCategoryFields<WorkingCategoryBlock>;
}

// Naturally aligned here, so the atomic operations may take it by reference.
inline double& workingSeconds(WorkingCategoryBlock& block) { return block.responseTime; }
inline const double& workingSeconds(const WorkingCategoryBlock& block) {
  return block.responseTime;
}

// The table covers the working block too: its fields fill all before the spacer.
static_assert(offsetof(WorkingCategoryBlock, unused) ==
              std::size(kCategoryFields<WorkingCategoryBlock>) * sizeof(int32_t));

}  // namespace vostrel
