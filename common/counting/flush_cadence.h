// flush_cadence.h -- when a one-slot process's counted events (a shim's writes, a module's logged
// requests) flush slot 0: every requestInterval events, but not more often than every
// kFlushFloorMillis. A flush the floor holds back is owed: the monitor thread, which ticks every
// second, makes it, so no count waits longer than about a second for a quiet worker.
//
// The floor bounds what flushing costs a busy worker (two semaphore calls and the walk, a few
// microseconds) to kFlushFloorMillis of its time, however fast requests come.
//
// Thread-safety: any thread; no allocation, no lock; the clock is read only at the interval.
#pragma once

#include <cstdint>

namespace vostrel {

inline constexpr int64_t kFlushFloorMillis = 100;

// Counts one event; at the interval restarts the count and, when the floor has passed since
// the last flush made here, flushes slot 0 as writeResult does but over the changed blocks only
// (flush.h); else marks the flush owed.
void countTowardsTimedFlush();

// Whether a flush at `nowMillis` (a monotonic clock) is past the floor; when it is, `nowMillis`
// becomes the last flush. Exposed for tests.
bool flushFloorPassed(int64_t nowMillis);

// Takes the owed mark: true when a flush was held back since the last take.
bool takeOwedFlush();

// Marks a flush owed (one the monitor could not make at this tick).
void markOwedFlush();

}  // namespace vostrel
