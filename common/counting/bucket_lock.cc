// bucket_lock.cc -- the bucket semaphore operations, with undo, never waiting long.
#include "common/counting/bucket_lock.h"

#include <sys/sem.h>

#include <cerrno>
#include <ctime>

#include "common/base/errno_keeper.h"

#if defined(__SANITIZE_THREAD__)
#define VOSTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOSTREL_TSAN 1
#endif
#endif

#ifdef VOSTREL_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vostrel {
namespace {

// The thread sanitizer cannot see that a kernel semaphore orders memory;
// tell it, one token per set (collisions only order more).
#ifdef VOSTREL_TSAN
char sanitizerTokens[4096];
void noteTaken(int semId) { __tsan_acquire(&sanitizerTokens[static_cast<unsigned>(semId) % 4096]); }
void noteGiving(int semId) {
  __tsan_release(&sanitizerTokens[static_cast<unsigned>(semId) % 4096]);
}
#else
void noteTaken(int) {}
void noteGiving(int) {}
#endif

constexpr long kBoundedWaitNanos = 1000000000L;

long nanosSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

int takeBounded(int semId) {
  sembuf take{0, -1, SEM_UNDO};
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    long left = kBoundedWaitNanos - nanosSince(start);
    if (left <= 0) return EAGAIN;
    timespec wait{left / 1000000000L, left % 1000000000L};
    if (semtimedop(semId, &take, 1, &wait) == 0) return 0;
    if (errno != EINTR) return errno;  // EAGAIN when the wait ran out
  }
}

}  // namespace

int bucketTake(int semId, BucketWait wait) {
  ErrnoKeeper keepErrno;
  int result = 0;
  if (wait == BucketWait::kBounded) {
    result = takeBounded(semId);
  } else {
    sembuf take{0, -1, SEM_UNDO | IPC_NOWAIT};
    while ((result = semop(semId, &take, 1) == 0 ? 0 : errno) == EINTR) {
    }
  }
  if (result == 0) noteTaken(semId);
  return result;
}

int bucketGive(int semId) {
  ErrnoKeeper keepErrno;
  noteGiving(semId);
  sembuf give{0, 1, SEM_UNDO};
  int result;
  while ((result = semop(semId, &give, 1) == 0 ? 0 : errno) == EINTR) {
  }
  return result;
}

}  // namespace vostrel
