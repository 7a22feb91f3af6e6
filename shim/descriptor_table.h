// descriptor_table.h -- the shim's per-descriptor connection state, one compact entry per
// descriptor.
//
// Every descriptor below maxSockets has an entry holding typeOfSocket, socketClosed,
// seenHttpRequestHdr, seenHttpResponseHdr, seenHttpConnection, seenWriteOnce and fdFor. The
// entries' all-zero bytes mean the initial state (typeOfSocket -1, socketClosed 1, every seen
// flag 0, fdFor -1): the flag bytes live in a static zero-filled table, the slots in an
// anonymous mapping, so only the pages of descriptors actually used become resident: 1 byte of
// flags and 4 bytes of slot per touched descriptor. The framing state of a connection lives in
// its slot (common/counting/connection_state.h), not here.
//
// Thread safety: every accessor is one relaxed atomic load or store, so hooks on different
// threads may use any entries at once. The entries of one descriptor belong to the thread
// serving that connection (one at a time): a flag change is a load and a store of the
// descriptor's byte, not a locked read-modify-write. fdFor changes are serialised by mt3
// (slot_index.h). The mapping is never unmapped.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shim/socket_kind.h"

namespace vostrel {

// Descriptors measured when the hard limit is unlimited or larger than this.
inline constexpr rlim_t kDescriptorBound = 1048576;

// Entries in the table; 0 until createDescriptorTable succeeds. Every hook tests
// descriptorInTable(d) before touching an entry.
extern std::atomic<int32_t> maxSockets;

// Creates (or, when called again, e.g. in an iPlanet 6 worker, resets to the initial state) the
// entries of every descriptor below hardLimit (RLIM_INFINITY or more than kDescriptorBound:
// kDescriptorBound) and sets maxSockets. Returns false, logging why, when the mapping fails
// or hardLimit is 0; maxSockets then stays as it was. Not called concurrently with itself.
bool createDescriptorTable(rlim_t hardLimit);

inline bool descriptorInTable(int d) {
  return d >= 0 && d < maxSockets.load(std::memory_order_relaxed);
}

namespace descriptor_detail {
inline constexpr uint8_t kTypeMask = 0x03;  // 0: not measured, else the SocketKind
inline constexpr uint8_t kOpen = 0x04;      // inverted socketClosed
inline constexpr uint8_t kRequestHdr = 0x08;
inline constexpr uint8_t kResponseHdr = 0x10;
inline constexpr uint8_t kConnection = 0x20;
inline constexpr uint8_t kWriteOnce = 0x40;
inline constexpr uint8_t kFresh = 0x80;  // accepted; its slot's framing state not yet reset
// Entries that make a descriptor worth a range close's visit.
inline constexpr uint8_t kMarked = kTypeMask | kOpen | kConnection;
// One byte per descriptor below kDescriptorBound, 0 the initial state, and one more that is
// never marked: where any other number is looked up. Static (hidden, zero-filled, read at a
// fixed offset from the code) so that the untracked test needs no pointer or limit load; its
// untouched pages are never backed.
inline constexpr size_t kFlagTableSize = kDescriptorBound + 4096;
alignas(4096) extern uint8_t flagTable[kFlagTableSize];

// Records that an entry in d's group of descriptors was marked (for range closes).
void noteMarked(int d);

inline uint8_t loadFlags(int d) { return __atomic_load_n(flagTable + d, __ATOMIC_RELAXED); }

// A descriptor's byte is changed only by the thread serving its connection (one at a time), so a
// load and a store suffice; no locked read-modify-write on the request path. Inline: the
// capture hooks change a flag or two on every call.
inline void setBit(int d, uint8_t bit, bool on) {
  if (on && (bit & kMarked) != 0) noteMarked(d);
  const uint8_t seen = loadFlags(d);
  const uint8_t next = on ? static_cast<uint8_t>(seen | bit) : static_cast<uint8_t>(seen & ~bit);
  if (next != seen)
    __atomic_store_n(flagTable + d, next, __ATOMIC_RELAXED);  // untouched pages stay unbacked
}

inline bool flagValue(int d, uint8_t bit) { return (loadFlags(d) & bit) != 0; }

// Several flags of the seen kind (none of kMarked) in one load and at most one store.
inline void changeSeenBits(int d, uint8_t on, uint8_t off) {
  const uint8_t seen = loadFlags(d);
  const auto next = static_cast<uint8_t>((seen | on) & ~off);
  if (next != seen) __atomic_store_n(flagTable + d, next, __ATOMIC_RELAXED);
}

extern std::atomic<int32_t*> slotPlusOne;  // fdFor + 1, so 0 means -1
}  // namespace descriptor_detail

// The test every read- and write-side hook makes before its real call: false means `d` is no
// open measured connection, and the call goes straight through. One load and one branch: the
// number is clamped to the never-marked entry without a branch, and "a kind and open" is the
// low three bits above kOpen. Entries at or above maxSockets are never marked, so no limit is
// read; a true answer is confirmed by isCountedCall (request_capture.h) after the real call.
__attribute__((always_inline)) inline bool mayBeMeasured(int d) {
  const unsigned number = static_cast<unsigned>(d);
  const size_t index = number < kDescriptorBound ? number : kDescriptorBound;
  const uint8_t flags = __atomic_load_n(&descriptor_detail::flagTable[index], __ATOMIC_RELAXED);
  return (flags & (descriptor_detail::kTypeMask | descriptor_detail::kOpen)) >
         descriptor_detail::kOpen;
}

// typeOfSocket(d) != kNotMeasured && !socketClosed(d), with one load: the test every read and write
// hook makes, so it stays inline.
inline bool isOpenMeasuredConnection(int d) { return descriptorInTable(d) && mayBeMeasured(d); }

// Accessors; d must satisfy descriptorInTable(d). Each value is kept in the flag byte above: the
// kind, five flags and the slot.
inline SocketKind typeOfSocket(int d) {
  const uint8_t code = descriptor_detail::loadFlags(d) & descriptor_detail::kTypeMask;
  return code == 0 ? SocketKind::kNotMeasured : static_cast<SocketKind>(code);
}
void setTypeOfSocket(int d, SocketKind kind);
inline bool socketClosed(int d) {
  return !descriptor_detail::flagValue(d, descriptor_detail::kOpen);
}
inline void setSocketClosed(int d, bool closed) {
  descriptor_detail::setBit(d, descriptor_detail::kOpen, !closed);
}
inline bool seenHttpRequestHdr(int d) {
  return descriptor_detail::flagValue(d, descriptor_detail::kRequestHdr);
}
inline void setSeenHttpRequestHdr(int d, bool seen) {
  descriptor_detail::setBit(d, descriptor_detail::kRequestHdr, seen);
}
inline bool seenHttpResponseHdr(int d) {
  return descriptor_detail::flagValue(d, descriptor_detail::kResponseHdr);
}
inline void setSeenHttpResponseHdr(int d, bool seen) {
  descriptor_detail::setBit(d, descriptor_detail::kResponseHdr, seen);
}
inline bool seenHttpConnection(int d) {
  return descriptor_detail::flagValue(d, descriptor_detail::kConnection);
}
inline void setSeenHttpConnection(int d, bool seen) {
  descriptor_detail::setBit(d, descriptor_detail::kConnection, seen);
}
inline bool seenWriteOnce(int d) {
  return descriptor_detail::flagValue(d, descriptor_detail::kWriteOnce);
}
inline void setSeenWriteOnce(int d, bool seen) {
  descriptor_detail::setBit(d, descriptor_detail::kWriteOnce, seen);
}
// A read of request bytes: seenHttpResponseHdr false, and seenWriteOnce false too when
// `writeOnce`, with one store.
inline void clearSeenResponse(int d, bool writeOnce) {
  descriptor_detail::changeSeenBits(
      d, 0,
      static_cast<uint8_t>(descriptor_detail::kResponseHdr |
                           (writeOnce ? descriptor_detail::kWriteOnce : 0)));
}
// The first write of a response: seenHttpRequestHdr false; seenWriteOnce true when
// `writeOnce`, seenHttpResponseHdr true when `responseHdr`; one store.
inline void noteResponseBegun(int d, bool writeOnce, bool responseHdr) {
  descriptor_detail::changeSeenBits(
      d,
      static_cast<uint8_t>((writeOnce ? descriptor_detail::kWriteOnce : 0) |
                           (responseHdr ? descriptor_detail::kResponseHdr : 0)),
      descriptor_detail::kRequestHdr);
}
inline int32_t fdFor(int d) {  // slot of the descriptor, -1 when it has none
  return __atomic_load_n(descriptor_detail::slotPlusOne.load(std::memory_order_relaxed) + d,
                         __ATOMIC_RELAXED) -
         1;
}
void setFdFor(int d, int32_t slot);

// Marks a newly accepted measured connection in one store: typeOfSocket kind, socketClosed
// false, seenHttpConnection true, seenWriteOnce true (nothing read, nothing owed),
// seenHttpRequestHdr and seenHttpResponseHdr false, and fresh (see takeFreshConnection).
void markAcceptedConnection(int d, SocketKind kind);

// Calls visit(d) for every descriptor d in [first, last] whose entry is not closed and unmeasured
// (a kind, socketClosed 0 or seenHttpConnection 1): the descriptors a close would change. For
// range closes, so a range up to UINT_MAX costs what the table holds, not what it could: only
// groups of descriptors in which an entry was ever marked are read (a page of entries each),
// eight entries at a time, and untouched pages are never read. visit may change the entry it
// is given. Safe beside hooks on other threads (an entry marked during the walk may or may not
// be visited).
void forEachMarkedDescriptor(unsigned first, unsigned last, void (*visit)(int d));

// Whether a close would change d's entry (a kind, socketClosed 0 or seenHttpConnection 1): the
// test of forEachMarkedDescriptor for one descriptor, so that closing a file the server opened
// writes nothing.
bool descriptorMarked(int d);

// True once for each accepted connection, at the capture hooks' first call on it: the moment
// to start its slot's framing state afresh (slot 0 serves every connection of a one-slot
// process in turn). Clears the mark.
bool takeFreshConnection(int d);

}  // namespace vostrel
