// process_state.h -- the process-wide values every part of a measuring process
// shares. Each deliverable has its own copy; a forked worker inherits its
// parent's values. All are constant-initialised (no static constructor runs),
// and the ones read outside any lock are atomic words.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/server_identity.h"
#include "common/base/server_model.h"
#include "common/layout/extension.h"
#include "common/layout/records.h"

namespace vostrel {

// True while measurement is on in this process; every hook only passes calls
// through while it is false.
extern std::atomic<bool> vostrelShimEnabled;

// Who the measured server is (server_identity.h), as the identification found it.
extern ServerIdentity serverIdentity;

// How the server runs its processes (server_model.h); kOneSlotWorkers until
// the identification says otherwise.
extern std::atomic<ServerModel> webServerType;

extern std::atomic<int32_t> parentPid;   // -1 while not learned
extern std::atomic<int32_t> listenPid;   // process that started the shim
extern std::atomic<int32_t> currentPid;  // -1 until the first measured connection
extern std::atomic<int32_t> bucketNumber;
extern std::atomic<int32_t> numStructures;  // buckets in the segment

// The attached segment: block at shmConfig, bucket 0 at shmPtr.
extern std::atomic<int32_t> shmid;
extern std::atomic<ConfigInfo*> shmConfig;
extern std::atomic<ResultStruct*> shmPtr;

// The attached extension segment (extension.h), null and -1 while there is none.
extern std::atomic<int32_t> extensionId;
extern std::atomic<ExtensionHeader*> extensionHeader;

// The semaphore set of each bucket as this process created it (or, in an
// attaching iPlanet 6 worker, checked it), kept in its own memory: every
// semaphore operation and removal uses these, never the semId words of the
// shared buckets, which anyone in the agent's group can overwrite. Forked
// workers inherit the table. Stored as id + 1 so that the zero-filled table
// means "none" (0 is a valid identifier).
inline constexpr int32_t kMaxOwnSemaphores = 4096;
extern std::atomic<uint32_t> ownSemaphorePlusOne[kMaxOwnSemaphores];

// The set of `bucket`, or -1 when this process knows none.
inline int32_t ownSemaphore(int32_t bucket) {
  if (bucket < 0 || bucket >= kMaxOwnSemaphores) return -1;
  uint32_t stored = ownSemaphorePlusOne[bucket].load(std::memory_order_relaxed);
  return stored == 0 ? -1 : static_cast<int32_t>(stored - 1);
}
// Remembers `id` (-1 forgets) as the set of `bucket`; false when the table
// has no room for that bucket.
bool rememberSemaphore(int32_t bucket, int32_t id);
void forgetSemaphores();

// The process that created the segment (the listening process), and the
// process that forked this one, as this process saw them: who removes the
// segment is decided from these, never from the shared parentPid word.
extern std::atomic<int32_t> creatorPid;     // 0 while no segment was created
extern std::atomic<int32_t> forkParentPid;  // 0 in a process not forked after start-up
// The forks this process made since it started (or was forked itself): the middle process of
// a double fork made one.
extern std::atomic<int32_t> forksMade;

// Registers (once) the fork handlers that keep forkParentPid. Call from the
// start-up, never from a static constructor.
void trackForks();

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
