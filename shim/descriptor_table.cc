// descriptor_table.cc -- per-descriptor state in zero-initialised anonymous mappings.
#include "shim/descriptor_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/layout/errno_keeper.h"
#include "common/segment/adapter_log.h"

namespace vostrel {

std::atomic<int32_t> maxSockets{0};
alignas(4096) uint8_t descriptor_detail::flagTable[descriptor_detail::kFlagTableSize];

namespace {

using descriptor_detail::flagTable;
using descriptor_detail::kFlagTableSize;
using descriptor_detail::kOpen;
using descriptor_detail::kTypeMask;
constexpr uint8_t kRequestHdr = 0x08;
constexpr uint8_t kResponseHdr = 0x10;
constexpr uint8_t kConnection = 0x20;
constexpr uint8_t kWriteOnce = 0x40;
constexpr uint8_t kFresh = 0x80;  // accepted; its slot's framing state not yet reset

std::atomic<int32_t*> slotPlusOne{nullptr};  // fdFor + 1, so 0 means -1
std::atomic<size_t> mappedEntries{0};

// Entries that make a descriptor worth a range close's visit.
constexpr uint8_t kMarked = kTypeMask | kOpen | kConnection;

// One bit per group of descriptors (a page of flag bytes) in which an entry was ever marked;
// range closes read only those groups. Set, never cleared (until the table is reset).
constexpr size_t kGroupSize = 4096;
constexpr size_t kGroups = kDescriptorBound / kGroupSize;
std::atomic<uint64_t> markedGroups[kGroups / 64] = {};

void noteMarked(int d) {
  size_t group = static_cast<size_t>(d) / kGroupSize;
  uint64_t bit = uint64_t{1} << (group % 64);
  std::atomic<uint64_t>& word = markedGroups[group / 64];
  if ((word.load(std::memory_order_relaxed) & bit) == 0)
    word.fetch_or(bit, std::memory_order_relaxed);
}

bool groupMarked(size_t group) {
  return (markedGroups[group / 64].load(std::memory_order_relaxed) &
          (uint64_t{1} << (group % 64))) != 0;
}

uint8_t* flagsAt(int d) { return flagTable + d; }

uint8_t loadFlags(int d) { return __atomic_load_n(flagsAt(d), __ATOMIC_RELAXED); }

// A descriptor's byte is changed only by the thread serving its connection (one at a time), so a
// load and a store suffice; no locked read-modify-write on the request path.
void setBit(int d, uint8_t bit, bool on) {
  if (on && (bit & kMarked) != 0) noteMarked(d);
  uint8_t seen = loadFlags(d);
  uint8_t next = on ? static_cast<uint8_t>(seen | bit) : static_cast<uint8_t>(seen & ~bit);
  if (next != seen)
    __atomic_store_n(flagsAt(d), next, __ATOMIC_RELAXED);  // untouched pages stay unbacked
}

void* mapZeroed(size_t bytes) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

uint8_t typeCode(int32_t kind) {
  if (kind == 1) return 1;
  if (kind == 2) return 2;
  return 0;
}

}  // namespace

bool createDescriptorTable(rlim_t hardLimit) {
  ErrnoKeeper keepErrno;
  if (hardLimit == 0) {
    printErrorMsg("descriptor table: hard limit 0");
    return false;
  }
  size_t entries = hardLimit == RLIM_INFINITY || hardLimit > kDescriptorBound
                       ? static_cast<size_t>(kDescriptorBound)
                       : static_cast<size_t>(hardLimit);
  if (entries <= mappedEntries.load(std::memory_order_relaxed)) {
    // Again in this process image: back to the initial state. MADV_DONTNEED turns private
    // anonymous pages back into zero pages; a reader racing with it sees old or initial values.
    madvise(flagTable, kFlagTableSize, MADV_DONTNEED);
    madvise(slotPlusOne.load(std::memory_order_relaxed), entries * sizeof(int32_t), MADV_DONTNEED);
    for (std::atomic<uint64_t>& word : markedGroups) word.store(0, std::memory_order_relaxed);
    maxSockets.store(static_cast<int32_t>(entries), std::memory_order_release);
    return true;
  }
  void* slots = mapZeroed(entries * sizeof(int32_t));
  if (slots == nullptr) {
    logMessage("descriptor table: mmap of %zu entries failed: %s", entries, strerror(errno));
    return false;
  }
  // The flags of a smaller earlier table back to the initial state; its slots stay mapped: a
  // hook may still be reading them.
  if (mappedEntries.load(std::memory_order_relaxed) > 0)
    madvise(flagTable, kFlagTableSize, MADV_DONTNEED);
  slotPlusOne.store(static_cast<int32_t*>(slots), std::memory_order_release);
  mappedEntries.store(entries, std::memory_order_release);
  maxSockets.store(static_cast<int32_t>(entries), std::memory_order_release);
  return true;
}

int32_t typeOfSocket(int d) {
  uint8_t code = loadFlags(d) & kTypeMask;
  return code == 0 ? -1 : static_cast<int32_t>(code);
}

void setTypeOfSocket(int d, int32_t kind) {
  if (typeCode(kind) != 0) noteMarked(d);
  uint8_t seen = loadFlags(d);
  uint8_t next = static_cast<uint8_t>((seen & ~kTypeMask) | typeCode(kind));
  if (next != seen) __atomic_store_n(flagsAt(d), next, __ATOMIC_RELAXED);
}

int32_t socketClosed(int d) { return (loadFlags(d) & kOpen) != 0 ? 0 : 1; }
void setSocketClosed(int d, int32_t value) { setBit(d, kOpen, value == 0); }

int32_t seenHttpRequestHdr(int d) { return (loadFlags(d) & kRequestHdr) != 0 ? 1 : 0; }
void setSeenHttpRequestHdr(int d, int32_t value) { setBit(d, kRequestHdr, value != 0); }

int32_t seenHttpResponseHdr(int d) { return (loadFlags(d) & kResponseHdr) != 0 ? 1 : 0; }
void setSeenHttpResponseHdr(int d, int32_t value) { setBit(d, kResponseHdr, value != 0); }

int32_t seenHttpConnection(int d) { return (loadFlags(d) & kConnection) != 0 ? 1 : 0; }
void setSeenHttpConnection(int d, int32_t value) { setBit(d, kConnection, value != 0); }

int32_t seenWriteOnce(int d) { return (loadFlags(d) & kWriteOnce) != 0 ? 1 : 0; }
void setSeenWriteOnce(int d, int32_t value) { setBit(d, kWriteOnce, value != 0); }

int32_t fdFor(int d) {
  return __atomic_load_n(slotPlusOne.load(std::memory_order_relaxed) + d, __ATOMIC_RELAXED) - 1;
}

void setFdFor(int d, int32_t slot) {
  int32_t* entry = slotPlusOne.load(std::memory_order_relaxed) + d;
  int32_t stored = slot < 0 ? 0 : slot + 1;
  if (__atomic_load_n(entry, __ATOMIC_RELAXED) != stored) {
    __atomic_store_n(entry, stored, __ATOMIC_RELAXED);
  }
}

void markAcceptedConnection(int d, int32_t kind) {
  noteMarked(d);
  // seenWriteOnce starts at 1: nothing read yet, so nothing is owed, and a connection closed
  // before its first byte (a client's unused preconnect) is no aborted request.
  __atomic_store_n(flagsAt(d),
                   static_cast<uint8_t>(typeCode(kind) | kOpen | kConnection | kWriteOnce | kFresh),
                   __ATOMIC_RELAXED);
}

bool descriptorMarked(int d) { return (loadFlags(d) & kMarked) != 0; }

void forEachMarkedDescriptor(unsigned first, unsigned last, void (*visit)(int d)) {
  const int32_t entries = maxSockets.load(std::memory_order_acquire);
  if (entries <= 0 || first >= static_cast<unsigned>(entries) || first > last) return;
  const size_t end = std::min(static_cast<size_t>(last), static_cast<size_t>(entries) - 1);
  const uint8_t* flags = flagTable;
  constexpr uint64_t kMarkedInEveryByte = 0x0101010101010101ULL * kMarked;
  for (size_t group = first / kGroupSize; group <= end / kGroupSize; ++group) {
    if (!groupMarked(group)) continue;
    size_t d = std::max(static_cast<size_t>(first), group * kGroupSize);
    const size_t groupEnd = std::min(end, group * kGroupSize + kGroupSize - 1);
    while (d <= groupEnd) {
      // Whole aligned words of eight entries at a time; most are all unmarked.
      if (d % 8 == 0 && d + 7 <= groupEnd) {
        uint64_t word =
            __atomic_load_n(reinterpret_cast<const uint64_t*>(flags + d), __ATOMIC_RELAXED);
        if ((word & kMarkedInEveryByte) == 0) {
          d += 8;
          continue;
        }
      }
      if ((__atomic_load_n(flags + d, __ATOMIC_RELAXED) & kMarked) != 0) visit(static_cast<int>(d));
      ++d;
    }
  }
}

bool takeFreshConnection(int d) {
  if ((loadFlags(d) & kFresh) == 0) return false;
  setBit(d, kFresh, false);
  return true;
}

}  // namespace vostrel
