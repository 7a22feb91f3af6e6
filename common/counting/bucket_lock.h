// bucket_lock.h -- taking and giving the System V semaphore that guards one
// bucket of the segment.
//
// Both use SEM_UNDO, so a process that dies holding a bucket gives it back.
// Thread-safe (the kernel serialises); kNoWait never blocks, kBounded blocks
// at most one second.
#pragma once

namespace vostrel {

enum class BucketWait { kNoWait, kBounded };

// 0 when taken; else the errno value: EAGAIN when busy (or the bounded wait
// ran out), EIDRM or EINVAL when the set is gone. errno is preserved.
int bucketTake(int semId, BucketWait wait);

// 0 when given back, else the errno value. errno is preserved.
int bucketGive(int semId);

}  // namespace vostrel
