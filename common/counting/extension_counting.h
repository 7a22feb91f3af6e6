// extension_counting.h -- the process's working copy of its extension figures (status classes,
// response-time histograms, requests in flight) and the hot-path operations that move it.
//
// One ExtensionBucket in process memory (zero-filled, no constructor), shared by every slot of
// the process: the figures are the process's, not a connection's. Where several threads count,
// each has a copy of its own as well (thread_extension.h), and this one takes only what a thread
// without a copy counts. Counts only ever grow, so the
// flusher never writes them (extension_flush.h keeps its own snapshot and adds the difference);
// inFlight is a level that moves both ways and never goes below 0.
//
// Thread-safety: in a process where several threads count (threaded workers), every change is
// one relaxed atomic read-modify-write. Where one thread counts (one-slot workers, the module)
// it is a relaxed load and store, which is a plain add: the flusher only reads, and a relaxed
// load never sees a torn word. No allocation, no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/layout/extension.h"
#include "common/layout/records.h"

namespace vostrel {

extern ExtensionBucket workingExtension;

// True once this process has an extension segment to flush into; until then (and when the
// segment could not be made) nothing is counted here, and the clock is read only for a request
// whose categories need its response time.
extern std::atomic<bool> extensionCounting;

// Whether more than one thread of this process counts (set with extensionCounting).
extern std::atomic<bool> extensionThreaded;

inline void extensionAdd(uint64_t& word, uint64_t amount, bool threaded) {
  if (threaded) {
    __atomic_fetch_add(&word, amount, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&word, __atomic_load_n(&word, __ATOMIC_RELAXED) + amount, __ATOMIC_RELAXED);
  }
}

inline void inFlightUp(int64_t& level, bool threaded) {
  if (threaded) {
    __atomic_fetch_add(&level, int64_t{1}, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&level, __atomic_load_n(&level, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  }
}

// One down, never below 0 (a forked child starts its levels at 0 but inherits flagged requests).
inline void inFlightDown(int64_t& level, bool threaded) {
  int64_t seen = __atomic_load_n(&level, __ATOMIC_RELAXED);
  if (!threaded) {
    if (seen > 0) __atomic_store_n(&level, seen - 1, __ATOMIC_RELAXED);
    return;
  }
  while (seen > 0 && !__atomic_compare_exchange_n(&level, &seen, seen - 1, true, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED)) {
  }
}

// One response of status index `status` (statusIndexOf) that took `nanos`, whose histogram
// index (histogramIndexOf) is `bucket`, into `block`: a response counted at several levels looks
// its index up once.
inline void extensionResponseAt(ExtensionBlock& block, int status, int bucket, uint64_t nanos,
                                bool timed, bool threaded) {
  extensionAdd(block.responses[status], 1, threaded);
  if (!timed) return;
  extensionAdd(block.duration.counts[bucket], 1, threaded);
  extensionAdd(block.duration.sumNanos, nanos, threaded);
}

// CLOCK_MONOTONIC now, as a RequestInfo keeps it.
void monotonicNow(int32_t* seconds, int32_t* nanoseconds);

// Nanoseconds from `request`'s start to now (0 when the clock went backwards).
uint64_t nanosSinceStart(const RequestInfo& request, int32_t nowSeconds, int32_t nowNanoseconds);

}  // namespace vostrel
