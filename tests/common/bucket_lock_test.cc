// bucket_lock_test.cc -- the bucket semaphore against a real System V set.
#include "common/counting/bucket_lock.h"

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

TEST(BucketLock, TakeAndGive) {
  testing::TestSemaphore sem;
  EXPECT_EQ(bucketTake(sem.id(), BucketWait::kNoWait), 0);
  // The semaphore's value is 1 while the bucket is free and 0 while it is held.
  EXPECT_EQ(sem.value(), 0);
  EXPECT_EQ(bucketGive(sem.id()), 0);
  EXPECT_EQ(sem.value(), 1);
  EXPECT_EQ(bucketTake(sem.id(), BucketWait::kBounded), 0);
  EXPECT_EQ(bucketGive(sem.id()), 0);
  EXPECT_EQ(sem.value(), 1);
}

TEST(BucketLock, BusyIsReportedWithoutWaitingOrTouchingErrno) {
  testing::TestSemaphore sem;
  ASSERT_EQ(bucketTake(sem.id(), BucketWait::kNoWait), 0);
  errno = 1234;
  // The failure comes back as the return value, so errno must still hold the 1234 set above.
  EXPECT_EQ(bucketTake(sem.id(), BucketWait::kNoWait), EAGAIN);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(bucketGive(sem.id()), 0);
}

TEST(BucketLock, BoundedWaitGivesUpOrGetsTheBucketWhenFreed) {
  testing::TestSemaphore sem;
  ASSERT_EQ(bucketTake(sem.id(), BucketWait::kNoWait), 0);
  // Nobody gives the bucket back yet, so this wait runs out with the same EAGAIN as a busy no-wait
  // take.
  EXPECT_EQ(bucketTake(sem.id(), BucketWait::kBounded), EAGAIN);
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bucketGive(sem.id());
  });
  // Succeeds only if the bounded wait outlasts the giver's 50 ms sleep.
  EXPECT_EQ(bucketTake(sem.id(), BucketWait::kBounded), 0);
  giver.join();
  EXPECT_EQ(bucketGive(sem.id()), 0);
}

TEST(BucketLock, ARemovedSetIsReported) {
  int id;
  {
    testing::TestSemaphore sem;
    // The id is kept past the fixture's scope, so both calls below meet a set that is gone.
    id = sem.id();
  }
  const int taken = bucketTake(id, BucketWait::kNoWait);
  EXPECT_TRUE(taken == EINVAL || taken == EIDRM) << taken;
  const int given = bucketGive(id);
  EXPECT_TRUE(given == EINVAL || given == EIDRM) << given;
}

TEST(BucketLock, AProcessThatDiesHoldingTheBucketGivesItBack) {
  testing::TestSemaphore sem;
  pid_t child = fork();
  // _exit skips destructors, so the child neither gives the bucket back nor runs the parent's
  // fixture cleanup; the kernel's semaphore undo alone brings 0 back to 1.
  if (child == 0) _exit(bucketTake(sem.id(), BucketWait::kNoWait) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child took the bucket";
  EXPECT_EQ(sem.value(), 1);
  // A take and give pair leaves no undo behind either.
  child = fork();
  if (child == 0) {
    bool ok = bucketTake(sem.id(), BucketWait::kNoWait) == 0 && bucketGive(sem.id()) == 0;
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Take records an undo of +1 and give must record -1; if give recorded none, the child's exit
  // would leave 2 here.
  EXPECT_EQ(sem.value(), 1);
}

}  // namespace
}  // namespace vostrel
