// slot_table.cc -- slot storage in fixed chunks behind a static directory.
#include "common/counting/slot_table.h"

#include <sys/mman.h>

#include <cerrno>

namespace vostrel {
namespace {

pthread_once_t forkSafetyOnce = PTHREAD_ONCE_INIT;

void reinitialiseLockInChild() { pthread_mutex_init(&slotsLock, nullptr); }
void registerForkHandler() { pthread_atfork(nullptr, nullptr, reinitialiseLockInChild); }

// Anonymous pages are zero and stay non-resident until a slot is used. A
// zero slot is already in its reinitialised state (counters, levels and flags
// 0, siteIndex 0, no categories), so nothing needs writing here.
SlotChunk* newChunk() {
  void* memory =
      mmap(nullptr, sizeof(SlotChunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<SlotChunk*>(memory);
}

}  // namespace

std::atomic<int32_t> currMaxSockets{0};
pthread_mutex_t slotsLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<SlotChunk*> slotChunkDirectory[kSlotChunkCount];

void armSlotsLockForkSafety() { pthread_once(&forkSafetyOnce, registerForkHandler); }

bool growSlots(int newCount) {
  armSlotsLockForkSafety();
  if (newCount <= 0 || newCount > kMaxSlots) return false;
  const int current = currMaxSockets.load(std::memory_order_relaxed);
  if (newCount <= current) return true;
  const int chunksNeeded = (newCount + kSlotChunk - 1) / kSlotChunk;
  for (int k = 0; k < chunksNeeded; ++k) {
    if (slotChunkDirectory[k].load(std::memory_order_relaxed) != nullptr) continue;
    SlotChunk* chunk = newChunk();
    if (chunk == nullptr) return false;
    slotChunkDirectory[k].store(chunk, std::memory_order_release);
  }
  currMaxSockets.store(newCount, std::memory_order_release);
  return true;
}

}  // namespace vostrel
