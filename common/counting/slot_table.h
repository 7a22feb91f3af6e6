// slot_table.h -- the per-connection slots of a measuring process: a counting
// record, a request state and an in-use word for each.
//
// Each slot also carries the framing state of the connection it serves (connection_state.h).
//
// Slots live in chunks of kSlotChunk that are allocated zeroed and never moved
// or freed, found through a fixed directory sized for the largest descriptor
// bound; so a reference to a slot stays valid for the process's life and the
// lookup of an existing slot takes no lock and never allocates.
//
// Thread-safety: slotResult/slotRequest/slotInUse for a slot below
// currMaxSockets may be called from any thread at any time; the fields are
// moved with the counting.h operations. growSlots must be called with
// slotsLock held. slotsLock is re-initialised in a forked child (the child
// has a single thread, so the lock a parent thread held is simply free).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/counting/connection_state.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

inline constexpr int kSlotChunk = 75;
inline constexpr int kMaxSlots = 1048576;

// Number of slots that exist: the largest count growSlots was given (75 and
// its growth steps, or 1 for a one-slot process). Stored with release after
// the chunks are ready.
extern std::atomic<int32_t> currMaxSockets;

// Serialises growth of the table and the monitor's walk over it.
extern pthread_mutex_t slotsLock;

// The storage behind the slots; reach it through the accessors below, which every hook calls
// several times per request, so they are inline.
struct SlotChunk {
  WorkingResult results[kSlotChunk];
  RequestInfo requests[kSlotChunk];
  int32_t inUse[kSlotChunk];
  ConnectionState connections[kSlotChunk];
};
inline constexpr int kSlotChunkCount = (kMaxSlots + kSlotChunk - 1) / kSlotChunk;
// Zero-initialised at load; entries are only ever set once, never cleared.
extern std::atomic<SlotChunk*> slotChunkDirectory[kSlotChunkCount];

inline SlotChunk& slotChunkOf(int slot) {
  return *slotChunkDirectory[slot / kSlotChunk].load(std::memory_order_acquire);
}

inline WorkingResult& slotResult(int slot) { return slotChunkOf(slot).results[slot % kSlotChunk]; }
inline RequestInfo& slotRequest(int slot) { return slotChunkOf(slot).requests[slot % kSlotChunk]; }
inline int32_t& slotInUse(int slot) { return slotChunkOf(slot).inUse[slot % kSlotChunk]; }
inline ConnectionState& slotConnection(int slot) {
  return slotChunkOf(slot).connections[slot % kSlotChunk];
}

// A slot's three parts from one look-up of its chunk, for the hooks that use all of them.
struct SlotParts {
  WorkingResult& result;
  RequestInfo& request;
  ConnectionState& connection;
};
inline SlotParts slotParts(int slot) {
  SlotChunk& chunk = slotChunkOf(slot);
  const int at = slot % kSlotChunk;
  return SlotParts{chunk.results[at], chunk.requests[at], chunk.connections[at]};
}

// Makes at least `newCount` slots exist (never more than kMaxSlots): adds
// zeroed chunks, which is the reinitialised state of a slot (counters,
// levels and flags 0, siteIndex 0), then publishes currMaxSockets. Answers
// false when memory runs out or newCount is out of range; the slots that
// existed before stay usable. Caller holds slotsLock.
bool growSlots(int newCount);

// Registers the fork handler that re-initialises slotsLock; idempotent, called
// lazily by growSlots (never from a static constructor).
void armSlotsLockForkSafety();

}  // namespace vostrel
