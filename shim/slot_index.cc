// slot_index.cc -- descriptor-to-slot lookup, first-fit hand-out, release and growth.
#include "shim/slot_index.h"

#include <unistd.h>

#include <algorithm>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/shim_locks.h"

namespace vostrel {
namespace {

constexpr int32_t kGrowthStep = 75;

// Lowest free slot, marked in use; -1 when all are taken. Caller holds mt3.
int32_t takeFreeSlot() {
  int32_t count = usableSlots();
  for (int32_t slot = 0; slot < count; ++slot) {
    int32_t& inUse = slotInUse(slot);
    if (countRead(inUse) == 0) {
      countSet(inUse, 1);
      return slot;
    }
  }
  return -1;
}

}  // namespace

int32_t usableSlots() {
  // The floor of 1 keeps slot 0 usable when maxSockets is 0 or negative: with currMaxSockets 75
  // and maxSockets 0 the result is 1.
  return std::min(currMaxSockets.load(std::memory_order_acquire),
                  std::max(maxSockets.load(std::memory_order_relaxed), int32_t{1}));
}

// GETINDEX's hand-out: d has no slot in range yet.
int handOutSlot(int d) {
  pthread_mutex_lock(&mt3);
  int32_t slot = fdFor(d);
  // GETINDEX looked without the lock, so another thread may have given d a slot meanwhile; taking
  // a second one would leave the first marked in use with no descriptor pointing to it.
  if (inSlotRange(slot)) {
    pthread_mutex_unlock(&mt3);
    return slot;
  }
  slot = takeFreeSlot();
  if (slot < 0) {
    // Growth adds nothing once the limit is reached, so the second scan can fail too.
    increaseSockets();
    slot = takeFreeSlot();
  }
  if (slot < 0) {
    setFdFor(d, -1);
    pthread_mutex_unlock(&mt3);
    printErrorMsg("OOOOPS ERROR!");
    return -1;
  }
  // A new connection is charged to no site until its first request is matched.
  RequestInfo& request = slotRequest(slot);
  request.siteIndex = -1;
  request.numCategories = 0;
  // Stored after the reset, since GETINDEX finds slots through fdFor without taking mt3.
  setFdFor(d, slot);
  pthread_mutex_unlock(&mt3);
  return slot;
}

int RETURNINDEX(ServerModel model, int d) {
  if (oneSlotPerProcess(model)) return 0;
  if (!vostrelShimEnabled.load(std::memory_order_relaxed) || d < 0) return -1;
  return fdFor(d);
}

int RELEASEINDEX(int d) {
  if (!vostrelShimEnabled.load(std::memory_order_relaxed) || d < 0) return 0;
  pthread_mutex_lock(&mt3);
  int32_t slot = fdFor(d);
  setFdFor(d, -1);
  if (inSlotRange(slot)) countSet(slotInUse(slot), 0);
  pthread_mutex_unlock(&mt3);
  return 0;
}

void increaseSockets() {
  int32_t limit = maxSockets.load(std::memory_order_relaxed);
  int32_t current = currMaxSockets.load(std::memory_order_acquire);
  if (current >= limit || !vostrelShimEnabled.load(std::memory_order_relaxed)) return;
  pthread_mutex_lock(&slotsLock);
  current = currMaxSockets.load(std::memory_order_acquire);
  logMessage("INCREASING SOCKETS - currMax %d, max %d, pid=%ld", current, limit,
             static_cast<long>(getpid()));
  int32_t growth = std::min(limit - current, kGrowthStep);
  if (growth > 0) growSlots(current + growth);
  pthread_mutex_unlock(&slotsLock);
}

}  // namespace vostrel
