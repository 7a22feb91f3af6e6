// segment_create.cc -- the System V objects of a new segment.
#include "common/segment/segment_create.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>

#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/segment/ownership.h"

namespace vostrel {

int32_t createSegmentObject(int32_t buckets) {
  int id = ::shmget(IPC_PRIVATE, segmentSize(buckets), IPC_CREAT | kSharedObjectMode);
  if (id < 0) return -1;
  ErrnoKeeper keepErrno;
  applySegmentOwnership(id);
  return id;
}

SemaphoreResult createBucketSemaphore(int32_t* semId) {
  int id = ::semget(IPC_PRIVATE, 1, IPC_CREAT | kSharedObjectMode);
  if (id < 0) return SemaphoreResult::kCreateFailed;
  *semId = id;
  applySemaphoreOwnership(id);
  // Exactly one unit, owned by no process: it survives whoever created it.
  if (::semctl(id, 0, SETVAL, 1) != 0) return SemaphoreResult::kSetFailed;
  return SemaphoreResult::kCreated;
}

// A value of 0 normally means a live process holds the bucket: raising it
// then would let a second holder in once the first gives back. Only a unit
// lost for good (the last process that operated on it is gone, and so its
// undo, if any, has run) is given back.
bool lastOperatorAlive(int semId) {
  int pid = ::semctl(semId, 0, GETPID);
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

int restoreBucketUnit(int32_t semId) {
  ErrnoKeeper keepErrno;
  int result = 0;
  int value = ::semctl(semId, 0, GETVAL);
  if (value < 0) {
    result = -1;
  } else if (value == 0 && !lastOperatorAlive(semId)) {
    // One semop is atomic: it adds the unit only while the value is still 0,
    // so two repairs never make two units.
    struct sembuf operations[2] = {
        {0, 0, IPC_NOWAIT},  // proceed only while the value is 0
        {0, 1, 0},           // then +1 without undo: the unit outlives us
    };
    if (::semop(semId, operations, 2) == 0) {
      result = 1;
    } else if (errno != EAGAIN) {
      result = -1;
    }
  }
  return result;
}

bool restoreBucketUnits() {
  if (shmPtr.load() == nullptr) return false;
  int32_t count = numStructures.load();
  for (int32_t i = 0; i < count; ++i) {
    if (restoreBucketUnit(ownSemaphore(i)) < 0) return false;
  }
  return true;
}

}  // namespace vostrel
