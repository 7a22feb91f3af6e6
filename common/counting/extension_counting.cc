// extension_counting.cc -- the working extension figures and the clock they are timed with.
#include "common/counting/extension_counting.h"

#include <time.h>

namespace vostrel {

// Holds the process's shared extension figures and the two counting switches, and turns monotonic
// clock readings into elapsed nanoseconds.
alignas(64) ExtensionBucket workingExtension;
std::atomic<bool> extensionCounting{false};
std::atomic<bool> extensionThreaded{true};

void monotonicNow(int32_t* seconds, int32_t* nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *seconds = static_cast<int32_t>(now.tv_sec);
  *nanoseconds = static_cast<int32_t>(now.tv_nsec);
}

uint64_t nanosSinceStart(const RequestInfo& request, int32_t nowSeconds, int32_t nowNanoseconds) {
  // The nanosecond part may be negative: from 5 s 900000000 to 6 s 100000000 gives 1000000000 -
  // 800000000 = 200000000.
  const int64_t nanos =
      (static_cast<int64_t>(nowSeconds) - request.startTime.seconds) * 1'000'000'000 +
      (static_cast<int64_t>(nowNanoseconds) - request.startTime.nanoseconds);
  // Cast unclamped, a negative difference would become a huge unsigned duration.
  return nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
}

}  // namespace vostrel
