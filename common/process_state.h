// process_state.h -- the process-wide values every part of a measuring process
// shares. Each deliverable has its own copy; a forked worker inherits its
// parent's values. All are constant-initialised (no static constructor runs),
// and the ones read outside any lock are atomic words.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/records.h"

namespace vostrel {

// 1 while measurement is on in this process; every hook only passes calls
// through while it is 0.
extern std::atomic<int32_t> vostrelShimEnabled;

// 0 Apache 1.3 / prefork / IBM, 1 Netscape / iPlanet 4, 2 iPlanet 6,
// 3 Apache 2 with a threaded MPM.
extern std::atomic<int32_t> webServerType;

extern std::atomic<int32_t> parentPid;   // -1 while not learned
extern std::atomic<int32_t> listenPid;   // process that started the shim
extern std::atomic<int32_t> currentPid;  // -1 until the first measured connection
extern std::atomic<int32_t> bucketNumber;
extern std::atomic<int32_t> numStructures;  // buckets in the segment

// The attached segment: block at shmConfig, bucket 0 at shmPtr.
extern std::atomic<int32_t> shmid;
extern std::atomic<ConfigInfo*> shmConfig;
extern std::atomic<ResultStruct*> shmPtr;

// One-slot processes flush every requestInterval counted writes (or logged
// requests in the module).
extern std::atomic<int32_t> requestInterval;      // 5 at load
extern std::atomic<int32_t> currentRequestCount;  // 0 at load

// This process's bucket, or null when no segment is attached.
inline ResultStruct* ownBucket() {
  ResultStruct* first = shmPtr.load(std::memory_order_acquire);
  return first == nullptr ? nullptr : first + bucketNumber.load(std::memory_order_relaxed);
}

}  // namespace vostrel
