// descriptor_table.cc -- per-descriptor state in zero-initialised anonymous mappings.
#include "shim/descriptor_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"

namespace vostrel {

std::atomic<int32_t> maxSockets{0};
alignas(4096) uint8_t descriptor_detail::flagTable[descriptor_detail::kFlagTableSize];
std::atomic<int32_t*> descriptor_detail::slotPlusOne{nullptr};

namespace {

using descriptor_detail::flagTable;
using descriptor_detail::kConnection;
using descriptor_detail::kFlagTableSize;
using descriptor_detail::kFresh;
using descriptor_detail::kMarked;
using descriptor_detail::kOpen;
using descriptor_detail::kTypeMask;
using descriptor_detail::kWriteOnce;
using descriptor_detail::loadFlags;
using descriptor_detail::setBit;
using descriptor_detail::slotPlusOne;

std::atomic<size_t> mappedEntries{0};

// One bit per group of descriptors (a page of flag bytes) in which an entry was ever marked;
// range closes read only those groups. Set, never cleared (until the table is reset).
constexpr size_t kGroupSize = 4096;
constexpr size_t kGroups = kDescriptorBound / kGroupSize;
std::atomic<uint64_t> markedGroups[kGroups / 64] = {};

bool groupMarked(size_t group) {
  return (markedGroups[group / 64].load(std::memory_order_relaxed) &
          (uint64_t{1} << (group % 64))) != 0;
}

uint8_t* flagsAt(int d) { return flagTable + d; }

void* mapZeroed(size_t bytes) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

uint8_t typeCode(SocketKind kind) {
  switch (kind) {
    case SocketKind::kSsl:
    case SocketKind::kPlainHttp:
      return static_cast<uint8_t>(kind);
    case SocketKind::kNotMeasured:
      break;
  }
  return 0;
}

}  // namespace

void descriptor_detail::noteMarked(int d) {
  size_t group = static_cast<size_t>(d) / kGroupSize;
  uint64_t bit = uint64_t{1} << (group % 64);
  std::atomic<uint64_t>& word = markedGroups[group / 64];
  if ((word.load(std::memory_order_relaxed) & bit) == 0)
    word.fetch_or(bit, std::memory_order_relaxed);
}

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

void setTypeOfSocket(int d, SocketKind kind) {
  if (typeCode(kind) != 0) descriptor_detail::noteMarked(d);
  uint8_t seen = loadFlags(d);
  uint8_t next = static_cast<uint8_t>((seen & ~kTypeMask) | typeCode(kind));
  if (next != seen) __atomic_store_n(flagsAt(d), next, __ATOMIC_RELAXED);
}

void setFdFor(int d, int32_t slot) {
  int32_t* entry = slotPlusOne.load(std::memory_order_relaxed) + d;
  int32_t stored = slot < 0 ? 0 : slot + 1;
  if (__atomic_load_n(entry, __ATOMIC_RELAXED) != stored) {
    __atomic_store_n(entry, stored, __ATOMIC_RELAXED);
  }
}

void markAcceptedConnection(int d, SocketKind kind) {
  descriptor_detail::noteMarked(d);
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
