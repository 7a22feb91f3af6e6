// flush.cc -- the arithmetic of the three flushes of working counts into a bucket.
//
// Counts leave a working record by exchange against 0, so a hook counting at
// the same time either lands before the take (and is added now) or after it
// (and stays for the next flush). The flag is taken before the counts, and a
// count found non-zero under a flag of 0 is still added, so neither the order
// in which hooks count and mark nor a mark taken just before a count strands
// anything. Levels are read, never taken.
#include "common/counting/flush.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/extension_flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/counting/slot_table.h"

namespace vostrel {
namespace {

enum class Flush { kWrite, kMonitor, kExit };

// Bucket counters wrap as 32-bit words rather than overflow.
void addInto(int32_t& sum, int32_t amount) {
  sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(amount));
}

int32_t atLeastZero(int32_t level) { return level > 0 ? level : 0; }

// Every flush takes what it adds, the exit flush too: a monitor cycle that
// runs after an exit flush (exit() runs atexit handlers while the monitor
// thread lives on) must find nothing left to add again.
template <Flush>
int32_t grab(int32_t& counter) {
  return countRead(counter) == 0 ? 0 : countTake(counter);
}

template <Flush>
double grabTime(double& sum) {
  return timeRead(sum) == 0.0 ? 0.0 : timeTake(sum);
}

bool takeFlag(int32_t& flag) { return __atomic_exchange_n(&flag, 0, __ATOMIC_ACQ_REL) != 0; }

// Counts only: a level alone gives a flush nothing to move.
template <class Block>
bool hasCounts(const Block& block) {
  for (const auto& field : fieldsOf(block)) {
    if (field.tally == Tally::kCount && countRead(block.*field.member) != 0) return true;
  }
  if constexpr (kHasSeconds<Block>) return timeRead(workingSeconds(block)) != 0.0;
  return false;
}

// The byte totals of the block a flush adds into (null: the segment has no extension).
ExtensionBytes* wideBlock(ExtensionBytesBucket* wide, ExtensionBytes ExtensionBytesBucket::*level) {
  return wide == nullptr ? nullptr : &(wide->*level);
}
ExtensionBytes* wideSite(ExtensionBytesBucket* wide, int s) {
  return wide == nullptr ? nullptr : &wide->sites[s];
}
ExtensionBytes* wideCategory(ExtensionBytesBucket* wide, int s, int c) {
  return wide == nullptr ? nullptr : &wide->categories[s][c];
}

// The carry words of a working block's byte words (working_record.h); null: none.
struct Carries {
  int32_t* sent;
  int32_t* received;
};
Carries globalCarries(WorkingResult& slot) {
  return {&slot.carries.globalSent, &slot.carries.globalReceived};
}
Carries siteCarries(WorkingResult& slot, int s) {
  return {&slot.carries.siteSent[s], &slot.carries.siteReceived[s]};
}
Carries categoryCarries(WorkingResult& slot, int s, int c) {
  return {&slot.carries.categorySent[s][c], nullptr};
}

// The same bytes into the 64-bit totals: the word one take moved, and 2^32 for each time the
// word passed 2^32 since the last take. The carry is taken even without totals to add it to.
template <Flush kind, class From>
void addWide(int32_t From::*member, int32_t amount, ExtensionBytes* wide, Carries carries) {
  int32_t* carry = nullptr;
  uint64_t* total = nullptr;
  if (member == &From::bytesSent) {
    carry = carries.sent;
    total = wide == nullptr ? nullptr : &wide->sent;
  }
  if constexpr (requires { &From::bytesReceived; }) {
    if (member == &From::bytesReceived) {
      carry = carries.received;
      total = wide == nullptr ? nullptr : &wide->received;
    }
  }
  const auto wraps = carry == nullptr ? 0 : static_cast<uint32_t>(grab<kind>(*carry));
  if (total != nullptr) {
    *total += (static_cast<uint64_t>(wraps) << 32) + static_cast<uint32_t>(amount);
  }
}

// The counts of a block; its level is the caller's (addLevels). A working
// block and the bucket block it flushes into list the same fields in the same
// order (records.h), so entry i of one table pairs with entry i of the other.
// Bytes go into `wide` as well when there is one.
template <Flush kind, class From, class To>
void moveCounts(From& from, To& to, ExtensionBytes* wide, Carries carries) {
  const auto& in = fieldsOf(from);
  const auto& out = fieldsOf(to);
  static_assert(sizeof in / sizeof in[0] == sizeof out / sizeof out[0]);
  for (std::size_t i = 0; i < std::size(in); ++i) {
    if (in[i].tally != Tally::kCount) continue;
    const int32_t amount = grab<kind>(from.*in[i].member);
    addInto(to.*out[i].member, amount);
    addWide<kind>(in[i].member, amount, wide, carries);
  }
  if constexpr (kHasSeconds<From>) {
    setSeconds(to, secondsOf(to) + grabTime<kind>(workingSeconds(from)));
  }
}

// Levels are added as they stand, never below zero.
template <class From, class To>
void addLevels(const From& from, To& to) {
  const auto& in = fieldsOf(from);
  const auto& out = fieldsOf(to);
  for (std::size_t i = 0; i < std::size(in); ++i) {
    if (in[i].tally == Tally::kLevel) {
      addInto(to.*out[i].member, atLeastZero(countRead(from.*in[i].member)));
    }
  }
}

// Counts outside the configuration are dropped; levels stay. Nearly every such block is
// empty, so each word is read before it is taken: a load, not a locked exchange that waits for
// its cache line.
template <class Block>
void dropCounts(Block& block) {
  for (const auto& field : fieldsOf(block)) {
    if (field.tally == Tally::kCount && countRead(block.*field.member) != 0) {
      countTake(block.*field.member);
    }
  }
  if constexpr (kHasSeconds<Block>) {
    if (timeRead(workingSeconds(block)) != 0.0) timeTake(workingSeconds(block));
  }
}

// A bucket block the agent consumed starts afresh before writeResult adds.
void clearIfConsumed(ResultStruct& bucket, int32_t& bucketFlag, int part) {
  if (bucketFlag == 0) reinitializeResult(bucket, 1, part);
}

template <Flush kind>
void flushGlobal(WorkingResult& slot, ResultStruct& bucket, ExtensionBytesBucket* wide) {
  const bool flagged = kind == Flush::kExit || takeFlag(slot.globalUpdated);
  if (!flagged && !hasCounts(slot.globalCounters)) return;
  if constexpr (kind == Flush::kWrite) clearIfConsumed(bucket, bucket.globalUpdated, kPartGlobal);
  moveCounts<kind>(slot.globalCounters, bucket.globalCounters,
                   wideBlock(wide, &ExtensionBytesBucket::global), globalCarries(slot));
  if (kind == Flush::kMonitor && flagged) addLevels(slot.globalCounters, bucket.globalCounters);
  bucket.globalUpdated = 1;
}

template <Flush kind>
void flushSites(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                ExtensionBytesBucket* wide) {
  const int sites = clampedSites(config);
  const bool flagged = kind == Flush::kExit || takeFlag(slot.siteUpdated);
  bool moving = flagged;
  for (int s = 0; s < sites && !moving; ++s) moving = hasCounts(slot.siteCounters[s]);
  if (!moving) return;
  if constexpr (kind == Flush::kWrite) clearIfConsumed(bucket, bucket.siteUpdated, kPartSites);
  for (int s = 0; s < sites; ++s) {
    moveCounts<kind>(slot.siteCounters[s], bucket.siteCounters[s], wideSite(wide, s),
                     siteCarries(slot, s));
    if (kind != Flush::kWrite && flagged) addLevels(slot.siteCounters[s], bucket.siteCounters[s]);
  }
  if constexpr (kind != Flush::kExit) {
    for (int s = sites; s < kMaxSites; ++s) dropCounts(slot.siteCounters[s]);
  }
  bucket.siteUpdated = 1;
}

template <Flush kind>
void flushCategories(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                     ExtensionBytesBucket* wide) {
  const int sites = clampedSites(config);
  const bool flagged = kind == Flush::kExit || takeFlag(slot.categoryUpdated);
  bool moving = flagged;
  for (int s = 0; s < sites && !moving; ++s) {
    const int categories = clampedCategories(config, s);
    for (int c = 0; c < categories && !moving; ++c) {
      moving = hasCounts(slot.categoryCounters[s][c]);
    }
  }
  if (!moving) return;
  if constexpr (kind == Flush::kWrite) {
    clearIfConsumed(bucket, bucket.categoryUpdated, kPartCategories);
  }
  for (int s = 0; s < kMaxSites; ++s) {
    const int categories = s < sites ? clampedCategories(config, s) : 0;
    for (int c = 0; c < kMaxCategories; ++c) {
      WorkingCategoryBlock& from = slot.categoryCounters[s][c];
      if (c >= categories) {
        if constexpr (kind != Flush::kExit) dropCounts(from);
        continue;
      }
      CategoryBlock& to = bucket.categoryCounters[s][c];
      moveCounts<kind>(from, to, wideCategory(wide, s, c), categoryCarries(slot, s, c));
      if (kind != Flush::kExit && flagged) addLevels(from, to);
    }
  }
  bucket.categoryUpdated = 1;
}

template <Flush kind>
void flushSlot(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
               ExtensionBytesBucket* wide) {
  flushGlobal<kind>(slot, bucket, wide);
  flushSites<kind>(slot, bucket, config, wide);
  flushCategories<kind>(slot, bucket, config, wide);
}

// --- the serving thread's flush of the marked blocks only ----------------------------------
// The same arithmetic as the write flush, restricted to the blocks whose marks it takes. A
// hook marks a block before it counts into it, so a count can land just after the mark was
// taken and the block read: it stays in the working record (nothing is lost or added twice,
// counts move by exchange) until the block is marked again or a whole walk (the monitor's
// flushes, the exit flush) takes it.

bool takeMark(uint8_t& mark) {
  return __atomic_load_n(&mark, __ATOMIC_RELAXED) != 0 &&
         __atomic_exchange_n(&mark, uint8_t{0}, __ATOMIC_ACQ_REL) != 0;
}

void flushChangedSites(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                       ExtensionBytesBucket* wide) {
  const int sites = clampedSites(config);
  const bool flagged = takeFlag(slot.siteUpdated);
  uint32_t marked = 0;
  bool moving = flagged;
  for (int s = 0; s < kMaxSites; ++s) {
    if (!takeMark(slot.siteChanged[s])) continue;
    if (s >= sites) {
      dropCounts(slot.siteCounters[s]);
      continue;
    }
    marked |= 1u << s;
    moving = moving || hasCounts(slot.siteCounters[s]);
  }
  if (!moving) return;
  clearIfConsumed(bucket, bucket.siteUpdated, kPartSites);
  for (int s = 0; s < sites; ++s) {
    if ((marked & (1u << s)) != 0) {
      moveCounts<Flush::kWrite>(slot.siteCounters[s], bucket.siteCounters[s], wideSite(wide, s),
                                siteCarries(slot, s));
    }
  }
  bucket.siteUpdated = 1;
}

void flushChangedCategories(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                            ExtensionBytesBucket* wide) {
  const int sites = clampedSites(config);
  const bool flagged = takeFlag(slot.categoryUpdated);
  uint32_t marked[kMaxSites] = {};
  bool moving = flagged;
  for (int s = 0; s < kMaxSites; ++s) {
    // The row's mark first: a block marked after it was taken has its row marked again.
    if (!takeMark(slot.categoriesChanged[s])) continue;
    const int categories = s < sites ? clampedCategories(config, s) : 0;
    for (int c = 0; c < kMaxCategories; ++c) {
      if (!takeMark(slot.categoryChanged[s][c])) continue;
      if (c >= categories) {
        dropCounts(slot.categoryCounters[s][c]);
        continue;
      }
      marked[s] |= 1u << c;
      moving = moving || hasCounts(slot.categoryCounters[s][c]);
    }
  }
  if (!moving) return;
  clearIfConsumed(bucket, bucket.categoryUpdated, kPartCategories);
  for (int s = 0; s < sites; ++s) {
    for (int c = 0; marked[s] != 0 && c < kMaxCategories; ++c) {
      if ((marked[s] & (1u << c)) != 0) {
        moveCounts<Flush::kWrite>(slot.categoryCounters[s][c], bucket.categoryCounters[s][c],
                                  wideCategory(wide, s, c), categoryCarries(slot, s, c));
      }
    }
  }
  bucket.categoryUpdated = 1;
}

void flushChangedBlocks(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                        ExtensionBytesBucket* wide) {
  flushGlobal<Flush::kWrite>(slot, bucket, wide);
  flushChangedSites(slot, bucket, config, wide);
  flushChangedCategories(slot, bucket, config, wide);
}

// The number of `bucket` in the attached segment, -1 when it is none of its buckets.
int32_t bucketIndexOf(const ResultStruct& bucket) {
  const ResultStruct* first = shmPtr.load(std::memory_order_acquire);
  if (first == nullptr || &bucket < first) return -1;
  const auto index = &bucket - first;
  return index < numStructures.load(std::memory_order_relaxed) ? static_cast<int32_t>(index) : -1;
}

// The byte totals of bucket `index` of the attached segment; null without an extension segment.
ExtensionBytesBucket* wideBytesOf(int32_t index) {
  ExtensionHeader* header = extensionHeader.load(std::memory_order_acquire);
  const int32_t buckets = numStructures.load(std::memory_order_relaxed);
  if (header == nullptr || index < 0 || index >= buckets) return nullptr;
  return extensionBytes(header, buckets, index);
}

bool slotZeroExists() { return currMaxSockets.load(std::memory_order_acquire) > 0; }

}  // namespace

void addSlotIntoBucket(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                       ExtensionBytesBucket* wide) {
  flushSlot<Flush::kWrite>(slot, bucket, config, wide);
}

int flushSlotZero(BucketWait wait, SlotWalk walk) {
  ResultStruct* bucket = ownBucket();
  if (bucket == nullptr || !slotZeroExists()) return 0;
  const int semId = ownSemaphore(bucketNumber.load(std::memory_order_relaxed));
  const int taken = bucketTake(semId, wait);
  if (taken != 0) return taken;  // a busy bucket keeps the counts for the next flush
  {
    ConfigView config;
    ExtensionBytesBucket* wide = wideBytesOf(bucketNumber.load(std::memory_order_relaxed));
    if (walk == SlotWalk::kChangedBlocks) {
      flushChangedBlocks(slotResult(0), *bucket, *config, wide);
    } else {
      flushSlot<Flush::kWrite>(slotResult(0), *bucket, *config, wide);
    }
    flushExtension(bucketNumber.load(std::memory_order_relaxed), *config, ExtensionFlush::kCycle);
  }
  bucketGive(semId);
  checkLatestConfigInfo();
  return 0;
}

// Inside the server's own write: never wait.
void writeResult() { flushSlotZero(BucketWait::kNoWait); }

void flushSlotsIntoBucket(ResultStruct& bucket) {
  if (bucket.globalUpdated == 0) reinitializeResult(bucket, 1, kPartGlobal);
  if (bucket.siteUpdated == 0) reinitializeResult(bucket, 1, kPartSites);
  if (bucket.categoryUpdated == 0) reinitializeResult(bucket, 1, kPartCategories);
  ConfigView config;
  pthread_mutex_lock(&slotsLock);
  const int slots = currMaxSockets.load(std::memory_order_acquire);
  ExtensionBytesBucket* wide = wideBytesOf(bucketIndexOf(bucket));
  for (int i = 0; i < slots; ++i) {
    flushSlot<Flush::kMonitor>(slotResult(i), bucket, *config, wide);
  }
  pthread_mutex_unlock(&slotsLock);
  flushExtension(bucketIndexOf(bucket), *config, ExtensionFlush::kCycle);
}

void exitFlushSlot0(ResultStruct& bucket) {
  if (!slotZeroExists()) return;
  ConfigView config;
  flushSlot<Flush::kExit>(slotResult(0), bucket, *config, wideBytesOf(bucketIndexOf(bucket)));
  flushExtension(bucketIndexOf(bucket), *config, ExtensionFlush::kExit);
}

}  // namespace vostrel
