// segment_create.h -- creating the System V objects of a new segment with the
// access rights and the one-holder rule both deliverables share.
//
// Objects get mode 0660 and the shared ownership (ownership.h). A bucket's
// semaphore is set to exactly 1 with SETVAL (no undo), so it admits one holder
// whichever processes end; takers and givers use SEM_UNDO (bucket_lock.h).
// Call from one thread (start-up).
#pragma once

#include <cstdint>

#include "common/layout/records.h"

namespace vostrel {

// shmget(IPC_PRIVATE, segmentSize(buckets), IPC_CREAT|0660) and the
// ownership. Answers the identifier, or -1 (errno set by shmget).
int32_t createSegmentObject(int32_t buckets);

enum class SemaphoreResult { kCreated, kCreateFailed, kSetFailed };

// semget(IPC_PRIVATE, 1, IPC_CREAT|0660), the ownership, then SETVAL 1.
// *semId is set whenever the set was created (also on kSetFailed).
SemaphoreResult createBucketSemaphore(int32_t* semId);

// Gives back a bucket's unit where it was lost for good: the value is 0 and
// the last process that operated on the set is gone (a live one holds it).
// Never above 1: the raise is one atomic semop (wait-for-zero with
// IPC_NOWAIT, then +1 without undo). Answers false at the first set that is
// gone (EIDRM/EINVAL); a semaphore at 1 or held is left alone. Works on this
// process's own ids (process_state.h), never on the buckets' semId words.
bool restoreBucketUnits();

// As restoreBucketUnits for one set: 1 raised, 0 left alone (held or already
// 1), -1 the set is gone or cannot be operated on.
int restoreBucketUnit(int32_t semId);

}  // namespace vostrel
