// slot_table_test.cc -- slot chunks: growth, stable references, fork safety.
#include "common/counting/slot_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/counting/counting.h"

namespace vostrel {
namespace {

// Checks that the slot table grows without disturbing slots in use, and that its lock is usable in
// a forked child. Growth goes through grow, which holds slotsLock around growSlots, while readers
// and counters take no lock and rely on currMaxSockets as the bound. The table belongs to the
// whole process and does not shrink, so tests work from its current size or skip.
bool grow(int count) {
  pthread_mutex_lock(&slotsLock);
  bool grown = growSlots(count);
  pthread_mutex_unlock(&slotsLock);
  return grown;
}

TEST(SlotTable, GrowsWithoutMovingExistingSlots) {
  if (currMaxSockets.load() != 0)
    GTEST_SKIP() << "needs a fresh process; ctest runs each test alone";
  ASSERT_TRUE(grow(kSlotChunk));
  EXPECT_EQ(currMaxSockets.load(), kSlotChunk);
  WorkingResult* first = &slotResult(0);
  RequestInfo* last = &slotRequest(kSlotChunk - 1);
  countAdd(slotResult(74).globalCounters.requests, 5);
  // With 75 slots to a chunk this asks for 151, so slot 150 lies just past the second chunk.
  ASSERT_TRUE(grow(2 * kSlotChunk + 1));
  EXPECT_EQ(currMaxSockets.load(), 2 * kSlotChunk + 1);
  EXPECT_EQ(&slotResult(0), first);
  EXPECT_EQ(&slotRequest(kSlotChunk - 1), last);
  EXPECT_EQ(slotResult(74).globalCounters.requests, 5);
  // New slots are zero and distinct.
  EXPECT_EQ(slotResult(150).globalCounters.requests, 0);
  EXPECT_EQ(slotInUse(150), 0);
  EXPECT_NE(&slotResult(75), &slotResult(76));
  EXPECT_NE(&slotInUse(74), &slotInUse(75));
}

TEST(SlotTable, NeverShrinksAndRefusesImpossibleSizes) {
  // Earlier tests in the same process may have grown the table, so the target is relative.
  const int target = currMaxSockets.load() + 100;
  ASSERT_TRUE(grow(target));
  // A request below the current size succeeds and changes nothing.
  EXPECT_TRUE(grow(10));
  EXPECT_EQ(currMaxSockets.load(), target);
  EXPECT_FALSE(grow(kMaxSlots + 1));
  EXPECT_FALSE(grow(0));
  EXPECT_EQ(currMaxSockets.load(), target);
}

TEST(SlotTable, ReachesTheLargestDescriptorBound) {
  ASSERT_TRUE(grow(kMaxSlots));
  countAdd(slotResult(kMaxSlots - 1).globalCounters.errors, 2);
  EXPECT_EQ(slotResult(kMaxSlots - 1).globalCounters.errors, 2);
  EXPECT_EQ(slotRequest(kMaxSlots - 1).siteIndex, 0);
}

long totalRequests() {
  long total = 0;
  for (int i = 0; i < currMaxSockets.load(); ++i) total += slotResult(i).globalCounters.requests;
  return total;
}

TEST(SlotTable, CountingWhileTheTableGrows) {
  ASSERT_TRUE(grow(kSlotChunk));
  const int start = currMaxSockets.load();
  const long before = totalRequests();
  std::thread counter([&] {
    for (int i = 0; i < 20000; ++i) {
      // Reads the size afresh each time; any index below it must already be usable while the other
      // thread grows the table.
      int slot = i % currMaxSockets.load(std::memory_order_acquire);
      countAdd(slotResult(slot).globalCounters.requests, 1);
    }
  });
  for (int count = start + kSlotChunk; count <= start + 40 * kSlotChunk; count += kSlotChunk) {
    ASSERT_TRUE(grow(count));
  }
  counter.join();
  EXPECT_EQ(totalRequests() - before, 20000);
}

TEST(SlotTable, ChildOfAForkCanTakeTheLockAnotherThreadHeld) {
  ASSERT_TRUE(grow(1));
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    pthread_mutex_lock(&slotsLock);
    held = true;
    while (!release) std::this_thread::yield();
    pthread_mutex_unlock(&slotsLock);
  });
  while (!held) std::this_thread::yield();
  pid_t child = fork();
  // Only the forking thread exists in the child, so nobody there could release a lock copied as
  // held. trylock turns that case into exit code 1 instead of a hang.
  if (child == 0) _exit(pthread_mutex_trylock(&slotsLock) == 0 ? 0 : 1);
  // Comes after the fork, so the holder still has the lock when the child is made.
  release = true;
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vostrel
