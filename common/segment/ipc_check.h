// ipc_check.h -- whether a semaphore set read from a shared bucket can be the
// one the segment's creator made for it.
//
// A bucket's semId word can be overwritten by anyone in the agent's group, so
// a process that did not create the set itself (the agent, an attaching
// iPlanet 6 worker) takes it only when IPC_STAT shows one semaphore, the
// segment's creator uid, and the segment's owner, group and mode. System V
// keeps no creation time, so this is a heuristic: it refuses every set of
// another user, not a second set of the servers' own user. Header-only: the
// agent links no server-side objects. Thread-safe; no allocation.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

#include "common/base/errno_keeper.h"

namespace vostrel {

enum class SemaphoreCheck { kFits, kGone, kForeign };

// kFits when the set `semId` fits the segment whose status is `segment`;
// kGone when IPC_STAT on the set fails with EIDRM/EINVAL (or on a negative
// id); kForeign otherwise, with the reason in `why` (`size` bytes; null
// switches it off). errno is preserved.
inline SemaphoreCheck checkBucketSemaphore(int semId, const struct shmid_ds& segment, char* why,
                                           std::size_t size) {
  ErrnoKeeper keepErrno;
  auto refuse = [&](SemaphoreCheck result, const char* reason, long seen, long wanted) {
    if (why != nullptr && size > 0) {
      std::snprintf(why, size, "semaphore set %d: %s %ld, not %ld", semId, reason, seen, wanted);
    }
    return result;
  };
  if (semId < 0) return refuse(SemaphoreCheck::kGone, "identifier", semId, 0);
  struct semid_ds status {};
  if (::semctl(semId, 0, IPC_STAT, &status) != 0) {
    const int error = errno;
    if (error == EIDRM || error == EINVAL) return refuse(SemaphoreCheck::kGone, "errno", error, 0);
    return refuse(SemaphoreCheck::kForeign, "IPC_STAT errno", error, 0);
  }
  const struct ipc_perm& sem = status.sem_perm;
  const struct ipc_perm& shm = segment.shm_perm;
  if (status.sem_nsems != 1) {
    return refuse(SemaphoreCheck::kForeign, "semaphores", static_cast<long>(status.sem_nsems), 1);
  }
  if (sem.cuid != shm.cuid)
    return refuse(SemaphoreCheck::kForeign, "creator uid", sem.cuid, shm.cuid);
  if (sem.uid != shm.uid) return refuse(SemaphoreCheck::kForeign, "owner uid", sem.uid, shm.uid);
  if (sem.gid != shm.gid) return refuse(SemaphoreCheck::kForeign, "group", sem.gid, shm.gid);
  if ((sem.mode & 0777) != (shm.mode & 0777)) {
    return refuse(SemaphoreCheck::kForeign, "mode", sem.mode & 0777, shm.mode & 0777);
  }
  return SemaphoreCheck::kFits;
}

}  // namespace vostrel
