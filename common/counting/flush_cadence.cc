// flush_cadence.cc -- the interval of counted events, with a time floor and an owed mark.
#include "common/counting/flush_cadence.h"

#include <atomic>
#include <ctime>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/flush.h"

namespace vostrel {
namespace {

// Far enough back that the first interval always flushes.
std::atomic<int64_t> lastFlushMillis{INT64_MIN / 2};
std::atomic<bool> owed{false};

// The coarse clock (a vDSO read, a few ns) is fine for a floor of many milliseconds.
int64_t monotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool flushFloorPassed(int64_t nowMillis) {
  int64_t last = lastFlushMillis.load(std::memory_order_relaxed);
  if (nowMillis - last < kFlushFloorMillis) return false;
  // Two callers at one instant: one of them flushes.
  return lastFlushMillis.compare_exchange_strong(last, nowMillis, std::memory_order_relaxed);
}

bool takeOwedFlush() {
  return owed.load(std::memory_order_relaxed) && owed.exchange(false, std::memory_order_acq_rel);
}

void markOwedFlush() { owed.store(true, std::memory_order_release); }

void countTowardsTimedFlush() {
  // One serving thread counts here (a one-slot process serves one connection at a time): a
  // load and a store, not a locked add; a rare lost event only moves a flush by one.
  const int32_t count = currentRequestCount.load(std::memory_order_relaxed) + 1;
  currentRequestCount.store(count, std::memory_order_relaxed);
  if (count < requestInterval.load(std::memory_order_relaxed)) return;
  currentRequestCount.store(0, std::memory_order_relaxed);
  if (flushFloorPassed(monotonicMillis())) {
    // Inside the server's own write: never wait, and walk only what the hooks changed.
    flushSlotZero(BucketWait::kNoWait, SlotWalk::kChangedBlocks);
  } else {
    markOwedFlush();
  }
}

}  // namespace vostrel
