// slot_table.cc -- slot storage in fixed chunks behind a static directory.
#include "common/counting/slot_table.h"

#include <sys/mman.h>

#include <cerrno>

namespace vostrel {
namespace {

struct SlotChunk {
  WorkingResult results[kSlotChunk];
  RequestInfo requests[kSlotChunk];
  int32_t inUse[kSlotChunk];
  ConnectionState connections[kSlotChunk];
};

constexpr int kChunkCount = (kMaxSlots + kSlotChunk - 1) / kSlotChunk;

// Zero-initialised at load; entries are only ever set once, never cleared.
std::atomic<SlotChunk*> chunkDirectory[kChunkCount];
pthread_once_t forkSafetyOnce = PTHREAD_ONCE_INIT;

void reinitialiseLockInChild() { pthread_mutex_init(&slotsLock, nullptr); }
void registerForkHandler() { pthread_atfork(nullptr, nullptr, reinitialiseLockInChild); }

SlotChunk& chunkOf(int slot) {
  return *chunkDirectory[slot / kSlotChunk].load(std::memory_order_acquire);
}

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

WorkingResult& slotResult(int slot) { return chunkOf(slot).results[slot % kSlotChunk]; }
RequestInfo& slotRequest(int slot) { return chunkOf(slot).requests[slot % kSlotChunk]; }
int32_t& slotInUse(int slot) { return chunkOf(slot).inUse[slot % kSlotChunk]; }
ConnectionState& slotConnection(int slot) { return chunkOf(slot).connections[slot % kSlotChunk]; }

void armSlotsLockForkSafety() { pthread_once(&forkSafetyOnce, registerForkHandler); }

bool growSlots(int newCount) {
  armSlotsLockForkSafety();
  if (newCount <= 0 || newCount > kMaxSlots) return false;
  const int current = currMaxSockets.load(std::memory_order_relaxed);
  if (newCount <= current) return true;
  const int chunksNeeded = (newCount + kSlotChunk - 1) / kSlotChunk;
  for (int k = 0; k < chunksNeeded; ++k) {
    if (chunkDirectory[k].load(std::memory_order_relaxed) != nullptr) continue;
    SlotChunk* chunk = newChunk();
    if (chunk == nullptr) return false;
    chunkDirectory[k].store(chunk, std::memory_order_release);
  }
  currMaxSockets.store(newCount, std::memory_order_release);
  return true;
}

}  // namespace vostrel
