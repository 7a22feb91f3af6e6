// exit_flush.cc -- the worker's exit flush, into its own bucket or any free one.
#include "common/counting/exit_flush.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/extension_flush.h"
#include "common/counting/flush.h"
#include "common/counting/plain_counting.h"
#include "common/counting/slot_table.h"

namespace vostrel {
namespace {

// The process that flushed; a second call in it (exit() after a hook, an
// attaching worker's clean-up registered twice) finds nothing to do.
std::atomic<int32_t> flushedPid{0};

bool flushInto(ResultStruct* buckets, int32_t index, BucketWait wait) {
  ResultStruct& bucket = buckets[index];
  const int semId = ownSemaphore(index);  // never the bucket's word: anyone in the group writes it
  if (bucketTake(semId, wait) != 0) return false;
  // Best effort: a section that stays open (an exit from a signal handler inside one) is not
  // waited for past the hold's bound, since nothing flushes after this.
  const bool held = holdPlainCounting();
  if (oneSlotPerProcess(webServerType.load())) {
    exitFlushSlot0(bucket);
  } else {
    flushSlotsIntoBucket(bucket);
    // The cycle added the extension's counts; this takes its levels to 0.
    ConfigView config;
    flushExtension(index, *config, ExtensionFlush::kExit);
  }
  if (held) releasePlainCounting();
  bucketGive(semId);
  return true;
}

}  // namespace

void exitFlush() {
  if (!vostrelShimEnabled.load()) return;
  // Checked before anything is written: a vfork child shares its parent's memory.
  const auto self = static_cast<int32_t>(::getpid());
  if (currentPid.load() != self) return;
  if (flushedPid.exchange(self) == self) return;
  ResultStruct* first = shmPtr.load(std::memory_order_acquire);
  if (first == nullptr || currMaxSockets.load() < 1) return;
  ErrnoKeeper keepErrno;
  const int32_t own = bucketNumber.load();
  const int32_t buckets = numStructures.load();
  bool flushed = flushInto(first, own, BucketWait::kBounded);
  for (int32_t i = 0; !flushed && i < buckets; ++i) {
    if (i != own) flushed = flushInto(first, i, BucketWait::kNoWait);
  }
  if (!flushed) {
    logMessage("exit flush of process %d skipped: bucket %d busy", static_cast<int>(self), own);
  }
}

}  // namespace vostrel
