// flush.h -- adding a process's working counts into its bucket of the segment.
//
// Counts move by atomic exchange from the working records, so a hook that
// counts during a flush loses nothing and nothing is added twice. Site and
// category blocks at or beyond the configured (clamped) counts are reset, not
// added. Levels (activeConnections, pending) are read, added when positive,
// and never reset in the working record.
#pragma once

#include "common/counting/bucket_lock.h"
#include "common/layout/extension.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

// One-slot processes (the shim's one-slot workers, the module): adds slot 0 into ownBucket()
// when its semaphore can be taken at once; when the bucket is busy the counts
// stay for the next flush. Then refreshes the configuration copy. Does
// nothing without a segment. Call from the thread serving the connection.
void writeResult();

// What a flush of slot 0 walks: the whole record, or only the blocks the hooks
// marked changed (slot_counting.h) -- the serving thread's cadence flush, which
// leaves a count that raced its block's mark to the next mark or the next
// whole walk (the monitor's, the exit flush).
enum class SlotWalk { kWholeRecord, kChangedBlocks };

// writeResult with a choice of wait, for a flushing thread beside the one
// that serves (one-slot processes' monitor thread), and of walk. Answers 0
// when flushed or when there is nothing to flush into, else bucketTake's error.
int flushSlotZero(BucketWait wait, SlotWalk walk = SlotWalk::kWholeRecord);

// One monitor cycle: the caller took the bucket's semaphore and gives it back
// afterwards. Clears blocks the agent consumed (flag 0), then, under
// slotsLock, adds the flagged blocks of every slot below currMaxSockets (and
// any count found under a flag already taken, so a hook may mark before or
// after it counts) and sets the bucket's flags for what it added.
void flushSlotsIntoBucket(ResultStruct& bucket);

// A one-slot worker's flush at exit (caller holds the semaphore): adds all of
// slot 0 whatever its flags, without clearing consumed blocks; sets all three
// flags; adds no pending and no global activeConnections. Takes what it adds
// (levels excepted), so a monitor cycle after it adds nothing twice.
void exitFlushSlot0(ResultStruct& bucket);

// Adds one working record into a bucket as writeResult does (without the
// semaphore, the consumed-block handshake or the configuration refresh):
// the arithmetic shared by the flushes, the bytes into `wide` as well when
// it is not null. Exposed for fuzzing and tests.
void addSlotIntoBucket(WorkingResult& slot, ResultStruct& bucket, const ConfigInfo& config,
                       ExtensionBytesBucket* wide = nullptr);

}  // namespace vostrel
