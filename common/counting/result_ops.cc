// result_ops.cc -- creating the slot storage, resetting records, response times.
#include "common/counting/result_ops.h"

#include <pthread.h>

#include <type_traits>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/counting.h"
#include "common/counting/slot_table.h"

namespace vostrel {
namespace {

// Working records race with counting hooks, so their words are stored
// atomically; a bucket is only touched under its semaphore.
template <class Record>
void clearWord(int32_t& word) {
  if constexpr (std::is_same_v<Record, WorkingResult>) {
    countSet(word, 0);
  } else {
    word = 0;
  }
}

// Clears a block's counts, and its levels too when `full` is 1.
template <class Record, class Block>
void clearBlock(Block& block, int full) {
  for (const auto& field : fieldsOf(block)) {
    if (field.tally == Tally::kCount || full == 1) clearWord<Record>(block.*field.member);
  }
  if constexpr (kHasSeconds<Block>) {
    if constexpr (std::is_same_v<Record, WorkingResult>) {
      timeTake(workingSeconds(block));
    } else {
      setSeconds(block, 0.0);
    }
  }
}

// How many slots a server model starts with; 0 for one this variant cannot serve.
int initialSlots(ServerModel model) {
  if (oneSlotPerProcess(model)) return 1;
  const bool served = kModule ? isApacheFamily(model) : isKnownModel(model);
  return served ? kSlotChunk : 0;
}

}  // namespace

template <class Record>
void reinitializeResult(Record& record, int full, int part) {
  if (part == kPartGlobal || part == kPartAll) {
    clearBlock<Record>(record.globalCounters, full);
    clearWord<Record>(record.globalUpdated);
  }
  if (part == kPartSites || part == kPartAll) {
    for (CounterBlock& site : record.siteCounters) clearBlock<Record>(site, full);
    clearWord<Record>(record.siteUpdated);
  }
  if (part == kPartCategories || part == kPartAll) {
    for (auto& site : record.categoryCounters) {
      for (auto& category : site) clearBlock<Record>(category, full);
    }
    clearWord<Record>(record.categoryUpdated);
  }
}

template void reinitializeResult<ResultStruct>(ResultStruct&, int, int);
template void reinitializeResult<WorkingResult>(WorkingResult&, int, int);

void reinitializeRequestInfo(RequestInfo& record) {
  record.siteIndex = 0;
  record.numCategories = 0;
  for (int32_t& category : record.categories) category = 0;
}

int createResultStruct(ServerModel model) {
  armSlotsLockForkSafety();
  const int wanted = initialSlots(model);
  pthread_mutex_lock(&slotsLock);
  bool grown = wanted == 0 || growSlots(wanted);
  bool present = currMaxSockets.load(std::memory_order_acquire) > 0;
  pthread_mutex_unlock(&slotsLock);
  if (grown && present) return 1;
  vostrelShimEnabled.store(false);
  return 0;
}

double diffTime(int s1, int u1, int s2, int u2) {
  // Differences wrap as 32-bit values, as the clock words do.
  const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(s2) - static_cast<uint32_t>(s1));
  const auto micros = static_cast<int32_t>(static_cast<uint32_t>(u2) - static_cast<uint32_t>(u1));
  const double elapsed = micros / 1000000.0 + seconds;
  if (elapsed < 0) {
    if constexpr (!kModule) printErrorMsg("Response Time < 0");
    return 0.0;
  }
  return elapsed;
}

}  // namespace vostrel
