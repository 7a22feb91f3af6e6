// cleanup.cc -- the exit work of a measuring process: removal in the parent,
// an exit flush in a worker.
#include "common/cleanup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/adapter_log.h"
#include "common/bucket_lock.h"
#include "common/flush.h"
#include "common/process_state.h"
#include "common/segment_removal.h"
#include "common/slot_table.h"
#include "common/variant.h"

namespace vostrel {
namespace {

// The process that ran the clean-up; a second run in it (a type-2 process
// registers it twice) finds nothing to do.
std::atomic<int32_t> cleanedPid{0};

int32_t sharedParentPid() {
  ConfigInfo* config = shmConfig.load();
  if (config == nullptr) return -1;
  return __atomic_load_n(&config->parentPid, __ATOMIC_ACQUIRE);
}

// Types 0 and 3: whether this process is the server's parent, from what it
// knows itself (the shared parentPid word is anyone's in the agent's group).
// That is the creator of the segment, or the child it forked when it
// daemonized: a child of the creator is the parent once the creator is no
// longer its parent (it exited and the child was reparented); a worker of a
// creator that stays has the creator as its parent.
bool isServerParent(int32_t self) {
  int32_t creator = creatorPid.load();
  if (creator <= 0) return false;
  if (self == creator) return true;
  return forkParentPid.load() == creator && static_cast<int32_t>(::getppid()) != creator;
}

// A process that forked the running server and is now exiting (daemonizing)
// must leave the segment to it.
void removeUnlessDaemonizing() {
  if (hasUnreapedChildren()) return;
  removeOwnSegment();
}

enum class ExitFlush { kSlot0, kAllSlots };

void exitFlush(ExitFlush kind) {
  ResultStruct* bucket = ownBucket();
  if (bucket == nullptr || currMaxSockets.load() < 1) return;
  int semId = ownSemaphore(bucketNumber.load());
  if (bucketTake(semId, BucketWait::kBounded) != 0) {
    logMessage("exit flush of process %d skipped: bucket %d busy", static_cast<int>(::getpid()),
               bucketNumber.load());
    return;
  }
  if (kind == ExitFlush::kSlot0) {
    exitFlushSlot0(*bucket);
  } else {
    flushSlotsIntoBucket(*bucket);
  }
  bucketGive(semId);
}

void cleanupOnce(int32_t self) {
  int32_t type = webServerType.load();
  if (type == 0) {
    if (isServerParent(self)) {
      removeUnlessDaemonizing();
    } else if (sharedParentPid() >= 0) {
      // Nothing while the parent was never learned (the module never learns
      // it). The word only gates a flush into our own bucket here.
      exitFlush(ExitFlush::kSlot0);
    }
    return;
  }
  if (type != 1 && type != 2 && type != 3) return;
  if (kModule && type == 2) return;
  if (type == 3 ? isServerParent(self) : parentPid.load() == self) {
    removeUnlessDaemonizing();
  } else if (currentPid.load() == self) {
    // A threaded worker that measured: its last interval's counts.
    exitFlush(ExitFlush::kAllSlots);
  }
}

}  // namespace

void cleanup() {
  if (vostrelShimEnabled.load() == 0) return;
  int savedErrno = errno;
  int32_t self = static_cast<int32_t>(::getpid());
  if (cleanedPid.exchange(self) != self) cleanupOnce(self);
  errno = savedErrno;
}

}  // namespace vostrel
