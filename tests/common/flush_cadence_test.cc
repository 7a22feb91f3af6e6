// flush_cadence_test.cc -- the interval of counted events with its time floor and owed mark,
// against a real segment and semaphore.
#include "common/counting/flush_cadence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/counting.h"
#include "common/counting/flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

TEST(FlushFloor, PassesOncePerFloorAndRecordsOnlyWhatPassed) {
  // Each test runs in a process of its own, so the first reading is the first flush.
  const int64_t base = 1000000;
  struct Step {
    int64_t at;
    bool passes;
  };
  const Step steps[] = {
      {base, true},
      {base + 1, false},
      {base + kFlushFloorMillis - 1, false},
      {base + kFlushFloorMillis, true},  // the floor counts from the last flush that passed
      {base + kFlushFloorMillis, false},
      {base + 2 * kFlushFloorMillis - 1, false},
      {base + 10 * kFlushFloorMillis, true},
      {base + 5 * kFlushFloorMillis, false},  // a clock that went back flushes nothing early
  };
  for (const Step& step : steps) EXPECT_EQ(flushFloorPassed(step.at), step.passes) << step.at;
}

class TimedFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
    reinitializeResult(slotResult(0), 1, kPartAll);
    requestInterval.store(2);
    currentRequestCount.store(0);
  }
  void TearDown() override { requestInterval.store(5); }

  // One counted request and the interval's two events.
  void request() {
    WorkingResult& slot = slotResult(0);
    countAdd(slot.globalCounters.requests, 1);
    countSet(slot.globalUpdated, 1);
    countTowardsTimedFlush();
    countTowardsTimedFlush();
  }
  int32_t inBucket() { return segment.bucket(0)->globalCounters.requests; }
  int32_t inSlot() { return countRead(slotResult(0).globalCounters.requests); }

  testing::TestSegment segment{1};
};

TEST_F(TimedFlush, FlushesAtTheIntervalHoldsBackWithinTheFloorAndOwesIt) {
  request();
  EXPECT_EQ(inBucket(), 1) << "the first interval flushes";
  EXPECT_EQ(inSlot(), 0);
  EXPECT_FALSE(takeOwedFlush());

  const auto start = std::chrono::steady_clock::now();
  request();
  request();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= std::chrono::milliseconds(kFlushFloorMillis)) {
    GTEST_SKIP() << "the machine stalled past the floor";
  }
  EXPECT_EQ(inBucket(), 1) << "held back by the floor";
  EXPECT_EQ(inSlot(), 2) << "kept in the slot";
  EXPECT_EQ(currentRequestCount.load(), 0) << "the interval restarts either way";
  EXPECT_TRUE(takeOwedFlush());
  EXPECT_FALSE(takeOwedFlush()) << "taken once";

  // The monitor's flush of the owed counts: each count moves once.
  ASSERT_EQ(flushSlotZero(BucketWait::kBounded), 0);
  EXPECT_EQ(inBucket(), 3);
  EXPECT_EQ(inSlot(), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(kFlushFloorMillis + 20));
  request();
  EXPECT_EQ(inBucket(), 4) << "past the floor the interval flushes again";
  EXPECT_FALSE(takeOwedFlush());
  EXPECT_EQ(segment.semaphore(0).value(), 1);
}

TEST_F(TimedFlush, NothingHappensBeforeTheInterval) {
  WorkingResult& slot = slotResult(0);
  countAdd(slot.globalCounters.requests, 1);
  countTowardsTimedFlush();
  EXPECT_EQ(currentRequestCount.load(), 1);
  EXPECT_EQ(inBucket(), 0);
  EXPECT_FALSE(takeOwedFlush());
}

}  // namespace
}  // namespace vostrel
