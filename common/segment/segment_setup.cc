// segment_setup.cc -- a new segment, attached, published and given its buckets' semaphores.
#include "common/segment/segment_setup.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/layout/records.h"
#include "common/segment/cleanup.h"
#include "common/segment/extension_segment.h"
#include "common/segment/segment_create.h"

namespace vostrel {
namespace {

// Each deliverable has always said it in its own words.
constexpr const char* kSemaphoresNotCreated =
    kModule ? " cannot create semaphores -- you may have reached the maximum no of semaphores "
              "allowed by the OS ...! "
            : " cannot create semaphores -- you may have reached the maximum number of "
              "semaphores allowed by your system ...!";

ResultStruct* bucketsAt(void* address) {
  return reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize);
}

// Undoes a published segment: the `made` semaphore sets of its first buckets, the handles, the
// mapping and the object, so nothing is left that no registration names.
void discardSegment(int32_t id, void* address, int32_t made) {
  for (int32_t i = 0; i < made; ++i) ::semctl(ownSemaphore(i), 0, IPC_RMID);
  forgetSemaphores();
  shmPtr.store(nullptr);
  shmConfig.store(nullptr);
  ::shmdt(address);
  ::shmctl(id, IPC_RMID, nullptr);
}

// A bucket's semaphore for each bucket; false (logged, everything undone) at the first failure.
bool createSemaphores(int32_t id, void* address, int32_t buckets) {
  ResultStruct* records = bucketsAt(address);
  for (int32_t i = 0; i < buckets; ++i) {
    int32_t semId = -1;
    SemaphoreResult result = createBucketSemaphore(&semId);
    if (result == SemaphoreResult::kCreated) {
      // Written for the agent; this process itself only trusts its own table.
      records[i].semId = semId;
      rememberSemaphore(i, semId);
      continue;
    }
    if (result == SemaphoreResult::kCreateFailed) {
      printErrorMsg(kSemaphoresNotCreated);
    } else {
      printErrorMsg("cannot unlock the semaphores ");
      ::semctl(semId, 0, IPC_RMID);
    }
    discardSegment(id, address, i);
    cleanup();
    return false;
  }
  return true;
}

}  // namespace

void publishSegment(int32_t id, void* address) {
  shmid.store(id);
  shmConfig.store(static_cast<ConfigInfo*>(address), std::memory_order_release);
  shmPtr.store(bucketsAt(address), std::memory_order_release);
}

bool setUpSegment(int32_t buckets) {
  int32_t id = createSegmentObject(buckets);
  if (id < 0) {
    printErrorMsg("shared memory cannot be created");
    return false;
  }
  printErrorMsg(" shared memory successfully created");
  void* address = ::shmat(id, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    printErrorMsg("Shared memory pointer is NULL in monitor thread!");
    // Nothing names it yet, so no later start-up could remove it.
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  auto* block = static_cast<ConfigInfo*>(address);
  block->parentPid = -1;
  publishSegment(id, address);
  if (!createSemaphores(id, address, buckets)) return false;
  // Without it the result records are still counted (logged there).
  createExtensionSegment(buckets);
  block->configVersion = -1;
  block->flushInterval = kInitialFlushInterval;
  return true;
}

}  // namespace vostrel
