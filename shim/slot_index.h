// slot_index.h -- which connection slot a descriptor counts into.
//
// A one-slot worker has slot 0 for every connection. The threaded models map descriptors to slots
// through fdFor (descriptor_table.h) and the slots' in-use words (common/counting/slot_table.h).
//
// Thread-safety: the lookup of an existing slot reads fdFor and currMaxSockets without a lock;
// hand-out and release change fdFor and the in-use words under mt3, and growth takes slotsLock
// (mt2) inside it. Slots never move, so a slot index stays valid for the process's life.
#pragma once

#include <cstdint>

#include "common/base/process_state.h"
#include "common/base/server_model.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"

namespace vostrel {

// The descriptor's slot, handing out the lowest free one (growing the table when all are in
// use) when it has none; -1 when none can be had ("OOOOPS ERROR!" is logged) or measurement is
// off. A slot handed out starts with siteIndex -1 and no categories. d must be in the table.
// Inline up to the hand-out: a one-slot worker's answer, 0, and a slot the descriptor has, need
// no call.
int handOutSlot(int d);
inline bool inSlotRange(int32_t slot) {
  return slot >= 0 && slot < currMaxSockets.load(std::memory_order_acquire);
}
inline int GETINDEX(ServerModel model, int d) {
  if (oneSlotPerProcess(model)) return 0;
  if (!vostrelShimEnabled.load(std::memory_order_relaxed)) return -1;
  const int32_t slot = fdFor(d);
  if (inSlotRange(slot)) return slot;
  return handOutSlot(d);
}

// The descriptor's slot without handing one out; -1 when it has none or measurement is off.
int RETURNINDEX(ServerModel model, int d);

// Frees the descriptor's slot (its counts stay for the next flush); always 0.
int RELEASEINDEX(int d);

// Adds up to 75 slots, never beyond maxSockets; logs "INCREASING SOCKETS - ...". Caller holds
// mt3.
void increaseSockets();

// Slots that connections may use: currMaxSockets, but never more than maxSockets.
int32_t usableSlots();

}  // namespace vostrel
