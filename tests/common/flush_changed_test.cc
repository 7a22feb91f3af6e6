// flush_changed_test.cc -- the serving thread's flush of the changed blocks only, against a
// real segment and semaphore: marked blocks move as writeResult moves them, unmarked ones wait
// for a whole walk, and every count moves exactly once whichever flush takes it.
#include <gtest/gtest.h>

#include <string>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "tests/common/config_builder.h"
#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

// Two sites: site 0 with three categories, site 1 with one.
std::unique_ptr<ConfigInfo> twoSites() {
  auto config = testing::emptyConfig();
  testing::addSite(*config, "one");
  testing::addSite(*config, "two");
  testing::addCategory(*config, 0, {"/a/*"});
  testing::addCategory(*config, 0, {"/b/*"});
  testing::addCategory(*config, 0, {"/c/*"});
  testing::addCategory(*config, 1, {"*"});
  config->configVersion = 1;
  return config;
}

class ChangedFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
    WorkingResult& slot = slotResult(0);
    reinitializeResult(slot, 1, kPartAll);
    for (auto& mark : slot.siteChanged) mark = 0;
    for (auto& mark : slot.categoriesChanged) mark = 0;
    for (auto& row : slot.categoryChanged) {
      for (auto& mark : row) mark = 0;
    }
    ASSERT_EQ(setConfigInfo(*twoSites()), 1);
    segment.config()->configVersion = 1;
  }

  // Counts into a site block the way the hooks do: through the accessor, which marks it.
  void countSite(int site, int32_t requests) {
    countAdd(siteBlock(slotResult(0), site)->requests, requests);
    countSet(slotResult(0).siteUpdated, 1);
  }
  void countCategory(int site, int category, int32_t requests) {
    RequestInfo request{};
    request.siteIndex = site;
    request.numCategories = 1;
    request.categories[0] = category;
    WorkingCategoryBlock* block = categoryBlock(slotResult(0), site, request, 0);
    countAdd(block->requests, requests);
    timeAdd(block->responseTime, 0.5);
    countSet(slotResult(0).categoryUpdated, 1);
  }
  int flushChanged() { return flushSlotZero(BucketWait::kNoWait, SlotWalk::kChangedBlocks); }

  WorkingResult& slot() { return slotResult(0); }
  ResultStruct& bucket() { return *segment.bucket(0); }
  testing::TestSegment segment{1};
};

TEST_F(ChangedFlush, MovesMarkedBlocksAndLeavesUnmarkedOnesForAWholeWalk) {
  countSite(1, 4);
  countCategory(0, 2, 3);
  // Counted without the accessors: nothing marks these blocks.
  countAdd(slot().siteCounters[0].requests, 7);
  countAdd(slot().categoryCounters[1][0].requests, 5);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().siteCounters[1].requests, 4);
  EXPECT_EQ(bucket().categoryCounters[0][2].requests, 3);
  EXPECT_EQ(double{bucket().categoryCounters[0][2].responseTime}, 0.5);
  EXPECT_EQ(bucket().siteCounters[0].requests, 0) << "unmarked: not walked";
  EXPECT_EQ(bucket().categoryCounters[1][0].requests, 0);
  EXPECT_EQ(slot().siteCounters[0].requests, 7) << "kept, not lost";
  EXPECT_EQ(slot().siteCounters[1].requests, 0);
  EXPECT_EQ(bucket().siteUpdated, 1);
  EXPECT_EQ(bucket().categoryUpdated, 1);
  EXPECT_EQ(segment.semaphore(0).value(), 1);
  // The whole walk (the monitor's flush) takes the rest and nothing twice.
  ASSERT_EQ(flushSlotZero(BucketWait::kBounded), 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 7);
  EXPECT_EQ(bucket().siteCounters[1].requests, 4);
  EXPECT_EQ(bucket().categoryCounters[0][2].requests, 3);
  EXPECT_EQ(bucket().categoryCounters[1][0].requests, 5);
}

TEST_F(ChangedFlush, ACountAfterItsMarkWasTakenMovesOnceLater) {
  // The hook marked and the flush took the mark and the block before the hook counted.
  countSite(0, 1);
  countCategory(1, 0, 1);
  ASSERT_EQ(flushChanged(), 0);
  countAdd(slot().siteCounters[0].requests, 2);
  countAdd(slot().categoryCounters[1][0].requests, 2);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 1);
  EXPECT_EQ(bucket().categoryCounters[1][0].requests, 1);
  // Marked again by the next count into it: both counts move together, once.
  countSite(0, 4);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 7);
  ASSERT_EQ(flushSlotZero(BucketWait::kBounded), 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 7);
  EXPECT_EQ(bucket().categoryCounters[1][0].requests, 3);
  EXPECT_EQ(slot().siteCounters[0].requests + slot().categoryCounters[1][0].requests, 0);
}

TEST_F(ChangedFlush, MarkedBlocksOutsideTheConfigurationAreDroppedAndLevelsStay) {
  struct Case {
    int site;
    int category;  // -1: the site block
  };
  const Case cases[] = {{5, -1}, {0, 3}, {1, 1}, {9, 14}};
  for (const Case& c : cases) {
    if (c.category < 0) {
      countSite(c.site, 6);
      countSet(slot().siteCounters[c.site].activeConnections, 2);
    } else {
      countCategory(c.site, c.category, 6);
      countSet(slot().categoryCounters[c.site][c.category].pending, 2);
    }
  }
  ASSERT_EQ(flushChanged(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.site) + "/" + std::to_string(c.category));
    if (c.category < 0) {
      EXPECT_EQ(slot().siteCounters[c.site].requests, 0);
      EXPECT_EQ(slot().siteCounters[c.site].activeConnections, 2);
      EXPECT_EQ(bucket().siteCounters[c.site].requests, 0);
    } else {
      const WorkingCategoryBlock& from = slot().categoryCounters[c.site][c.category];
      EXPECT_EQ(from.requests, 0);
      EXPECT_EQ(from.responseTime, 0.0);
      EXPECT_EQ(from.pending, 2);
      EXPECT_EQ(bucket().categoryCounters[c.site][c.category].requests, 0);
    }
  }
  // Nothing was added anywhere in its place.
  for (int s = 0; s < 2; ++s) EXPECT_EQ(bucket().siteCounters[s].requests, 0) << s;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(bucket().categoryCounters[0][c].requests, 0) << c;
  EXPECT_EQ(bucket().categoryCounters[1][0].requests, 0);
}

TEST_F(ChangedFlush, ConsumedBlocksStartAfreshAndFlagsFollowWriteResult) {
  // The agent consumed (flags 0) a bucket that still holds old values.
  bucket().siteCounters[0].requests = 90;
  bucket().siteCounters[1].requests = 90;
  bucket().categoryCounters[0][0].requests = 90;
  countSite(1, 2);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().siteCounters[1].requests, 2);
  EXPECT_EQ(bucket().siteCounters[0].requests, 0) << "the consumed part was cleared whole";
  EXPECT_EQ(bucket().siteUpdated, 1);
  EXPECT_EQ(bucket().categoryCounters[0][0].requests, 90) << "an untouched part stays";
  EXPECT_EQ(bucket().categoryUpdated, 0);
  // A flagged part with nothing marked is still marked updated, as writeResult does.
  countSet(slot().categoryUpdated, 1);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().categoryUpdated, 1);
  EXPECT_EQ(bucket().categoryCounters[0][0].requests, 0);
  EXPECT_EQ(slot().categoryUpdated, 0);
}

TEST_F(ChangedFlush, ABusyBucketKeepsMarksAndCounts) {
  countSite(0, 3);
  ASSERT_EQ(bucketTake(segment.semaphore(0).id(), BucketWait::kNoWait), 0);
  EXPECT_NE(flushChanged(), 0);
  ASSERT_EQ(bucketGive(segment.semaphore(0).id()), 0);
  EXPECT_EQ(slot().siteCounters[0].requests, 3);
  ASSERT_EQ(flushChanged(), 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 3) << "the mark survived the skipped flush";
}

}  // namespace
}  // namespace vostrel
