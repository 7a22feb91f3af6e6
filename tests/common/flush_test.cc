// flush_test.cc -- the three flushes against a real segment and semaphore.
#include "common/counting/flush.h"

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/extension_counting.h"
#include "common/counting/request_counting.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "common/layout/extension.h"
#include "common/segment/extension_segment.h"
#include "tests/common/config_builder.h"
#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

// Two sites: site 0 with three categories, site 1 with one.
std::unique_ptr<ConfigInfo> twoSites(int32_t version) {
  auto config = testing::emptyConfig();
  testing::addSite(*config, "one");
  testing::addSite(*config, "two");
  testing::addCategory(*config, 0, {"/a/*"});
  testing::addCategory(*config, 0, {"/b/*"});
  testing::addCategory(*config, 0, {"/c/*"});
  testing::addCategory(*config, 1, {"*"});
  // The version decides whether a later flush replaces this copy: only a newer one in the segment
  // does.
  config->configVersion = version;
  return config;
}

// Gives every counter of a block a distinct value from `base`.
void fill(CounterBlock& block, int32_t base) {
  // Writes through a pointer to the first field, so the block must stay ten adjacent 32-bit words
  // starting with connections. The order of the fields matters to the tests: activeConnections is
  // the word at index 6, so base 100 gives it 106, and requests at index 1 gets 101.
  int32_t* words = &block.connections;
  for (int i = 0; i < 10; ++i) words[i] = base + i;
}

// The half in responseTime is exact in binary floating point, so the tests can compare times with
// EXPECT_EQ rather than with a tolerance.
void fill(WorkingCategoryBlock& block, int32_t base) {
  block.bytesSent = base;
  block.requests = base + 1;
  block.errors = base + 2;
  block.aborted = base + 3;
  block.pending = base + 4;
  block.responseTime = base + 0.5;
}

// Same values as the overload for the working block, but for the bucket's own category type; the
// tests use it to leave old values in a bucket.
void fill(CategoryBlock& block, int32_t base) {
  block.bytesSent = base;
  block.requests = base + 1;
  block.errors = base + 2;
  block.aborted = base + 3;
  block.pending = base + 4;
  block.responseTime = base + 0.5;
}

// The nine counts and, separately, the level of a counter block.
void expectCounts(const CounterBlock& bucket, const CounterBlock& expected, int32_t active,
                  const char* what) {
  // The level is checked against its own argument because flushes treat it differently from the
  // counts. After writeResult a caller passes 0, although fill() put a nonzero activeConnections
  // into the expected block.
  EXPECT_EQ(bucket.connections, expected.connections) << what;
  EXPECT_EQ(bucket.requests, expected.requests) << what;
  EXPECT_EQ(bucket.bytesSent, expected.bytesSent) << what;
  EXPECT_EQ(bucket.bytesReceived, expected.bytesReceived) << what;
  EXPECT_EQ(bucket.errors, expected.errors) << what;
  EXPECT_EQ(bucket.aborted, expected.aborted) << what;
  EXPECT_EQ(bucket.activeConnections, active) << what;
  EXPECT_EQ(bucket.status3xx, expected.status3xx) << what;
  EXPECT_EQ(bucket.status4xx, expected.status4xx) << what;
  EXPECT_EQ(bucket.status5xx, expected.status5xx) << what;
}

// Compares the whole block byte by byte, so a leftover in any field fails the check, including
// fields the test does not name.
bool allZero(const CounterBlock& block) {
  static const CounterBlock zero{};
  return std::memcmp(&block, &zero, sizeof block) == 0;
}

bool allZero(const CategoryBlock& block) {
  static const CategoryBlock zero{};
  return std::memcmp(&block, &zero, sizeof block) == 0;
}

class Flush : public ::testing::Test {
 protected:
  // Gives each test clean slots and a configuration copy of two sites at version 1. The slot table
  // is grown under slotsLock, and it must reach past slot 74, the highest index used below.
  void SetUp() override {
    pthread_mutex_lock(&slotsLock);
    ASSERT_TRUE(growSlots(kSlotChunk));
    pthread_mutex_unlock(&slotsLock);
    for (int i = 0; i < currMaxSockets.load(); ++i) reinitializeResult(slotResult(i), 1, kPartAll);
    ASSERT_EQ(setConfigInfo(*twoSites(1)), 1);
    // Equal to the copy's version, so a flush leaves the copy alone until a test raises this
    // number.
    segment.config()->configVersion = 1;
  }

  // Slot 0 with counts everywhere, the three flags set.
  WorkingResult& busySlot(int index = 0) {
    // Fills sites and categories beyond the configured ones too, which lets the tests see what a
    // flush does with counts that have no place in the configuration.
    WorkingResult& slot = slotResult(index);
    fill(slot.globalCounters, 100);
    // A step of 20 keeps the ten values of neighbouring sites apart: site 0 holds 200 to 209, site
    // 1 holds 220 to 229.
    for (int s = 0; s < kMaxSites; ++s) fill(slot.siteCounters[s], 200 + 20 * s);
    for (int s = 0; s < kMaxSites; ++s) {
      // The values depend on the category alone: category 2 starts at 1100 in each site, so its
      // pending level is 1104.
      for (int c = 0; c < kMaxCategories; ++c) fill(slot.categoryCounters[s][c], 1000 + 50 * c);
    }
    slot.globalUpdated = slot.siteUpdated = slot.categoryUpdated = 1;
    return slot;
  }

  ResultStruct& bucket() { return *segment.bucket(0); }

  // Two buckets, so that a test can also check that the bucket it did not flush into stayed
  // untouched. As a fixture member the segment exists before SetUp runs and outlives TearDown.
  testing::TestSegment segment{2};
};

// A bucket flag of 0 means the agent has read that part, so the flush must clear it before adding.
// Without the clearing, global requests would come out as 9001 + 101 = 9102 instead of 101.
TEST_F(Flush, WriteResultStartsConsumedBlocksAfresh) {
  // The agent consumed everything (flags 0) but old values remain.
  fill(bucket().globalCounters, 9000);
  for (auto& site : bucket().siteCounters) fill(site, 9100);
  for (auto& site : bucket().categoryCounters) {
    for (auto& category : site) fill(category, 9200);
  }
  WorkingResult& slot = busySlot();
  writeResult();
  CounterBlock expected;
  fill(expected, 100);
  expectCounts(bucket().globalCounters, expected, 0, "global");
  fill(expected, 200);
  expectCounts(bucket().siteCounters[0], expected, 0, "site 0");
  fill(expected, 220);
  expectCounts(bucket().siteCounters[1], expected, 0, "site 1");
  // Zero here proves two things at once: the old 9100 values were cleared in sites the
  // configuration does not have, and the slot's own counts for those sites were not added.
  for (int s = 2; s < kMaxSites; ++s) EXPECT_TRUE(allZero(bucket().siteCounters[s])) << s;
  for (int s = 0; s < kMaxSites; ++s) {
    for (int c = 0; c < kMaxCategories; ++c) {
      const CategoryBlock& got = bucket().categoryCounters[s][c];
      // Mirrors twoSites(): three categories in site 0 and one in site 1. Change both together.
      const bool configured = (s == 0 && c < 3) || (s == 1 && c == 0);
      if (!configured) {
        EXPECT_TRUE(allZero(got)) << s << "/" << c;
        continue;
      }
      EXPECT_EQ(got.bytesSent, 1000 + 50 * c);
      EXPECT_EQ(got.requests, 1001 + 50 * c);
      EXPECT_EQ(got.errors, 1002 + 50 * c);
      EXPECT_EQ(got.aborted, 1003 + 50 * c);
      // Unlike activeConnections, which writeResult leaves at 0 in the bucket, the pending level
      // is added along with the counts.
      EXPECT_EQ(got.pending, 1004 + 50 * c);
      // The braces pass a copy of the value to the macro instead of a reference to the block's
      // field.
      EXPECT_EQ(double{got.responseTime}, 1000.5 + 50 * c);
    }
  }
  EXPECT_EQ(bucket().globalUpdated, 1);
  EXPECT_EQ(bucket().siteUpdated, 1);
  EXPECT_EQ(bucket().categoryUpdated, 1);
  EXPECT_EQ(bucket().semId, segment.semaphore(0).id());
  EXPECT_EQ(segment.semaphore(0).value(), 1) << "given back";
  // The working record is reset, levels kept, flags cleared.
  EXPECT_EQ(slot.globalCounters.requests, 0);
  // Base 100 plus word index 6. A level describes what is open now, so the flush must not take it
  // out of the slot as it does with counts.
  EXPECT_EQ(slot.globalCounters.activeConnections, 106);
  EXPECT_EQ(slot.siteCounters[1].activeConnections, 226);
  EXPECT_EQ(slot.categoryCounters[0][2].requests, 0);
  EXPECT_EQ(slot.categoryCounters[0][2].responseTime, 0.0);
  EXPECT_EQ(slot.categoryCounters[0][2].pending, 1104);
  EXPECT_EQ(slot.globalUpdated + slot.siteUpdated + slot.categoryUpdated, 0);
}

// Nothing consumes between the two rounds, so the second flush finds the bucket flags still at 1
// and must add instead of clearing.
TEST_F(Flush, WriteResultAddsOntoUnconsumedBlocksAndKeepsLevels) {
  WorkingResult& slot = slotResult(0);
  for (int round = 0; round < 2; ++round) {
    countAdd(slot.globalCounters.requests, 5);
    // Levels are set, not added, in each round; only the counts accumulate in the slot.
    slot.globalCounters.activeConnections = 3;
    slot.globalUpdated = 1;
    countAdd(slot.siteCounters[0].requests, 4);
    slot.siteCounters[0].activeConnections = 3;
    slot.siteUpdated = 1;
    countAdd(slot.categoryCounters[0][1].requests, 2);
    slot.categoryCounters[0][1].pending = 2;
    timeAdd(slot.categoryCounters[0][1].responseTime, 0.25);
    slot.categoryUpdated = 1;
    writeResult();
  }
  // Two rounds of 5. Had the second flush cleared the unconsumed block first, this would be 5.
  EXPECT_EQ(bucket().globalCounters.requests, 10);
  EXPECT_EQ(bucket().globalCounters.activeConnections, 0) << "writeResult adds no open connections";
  EXPECT_EQ(bucket().siteCounters[0].requests, 8);
  EXPECT_EQ(bucket().siteCounters[0].activeConnections, 0);
  EXPECT_EQ(bucket().categoryCounters[0][1].requests, 4);
  EXPECT_EQ(bucket().categoryCounters[0][1].pending, 4) << "the level is added at every flush";
  EXPECT_EQ(double{bucket().categoryCounters[0][1].responseTime}, 0.5);
  EXPECT_EQ(slot.globalCounters.activeConnections, 3);
  EXPECT_EQ(slot.categoryCounters[0][1].pending, 2);
}

// Dropping means that the counts are taken out of the slot but added nowhere. If they stayed, they
// would appear all at once as soon as a later configuration gained that site or category.
TEST_F(Flush, CountsOutsideTheConfigurationAreDropped) {
  WorkingResult& slot = busySlot();
  writeResult();
  for (int s = 2; s < kMaxSites; ++s) {
    EXPECT_EQ(slot.siteCounters[s].requests, 0) << s;
    // Word 6 of a block filled from 200 + 20 * s: site 2 keeps 246.
    EXPECT_EQ(slot.siteCounters[s].activeConnections, 206 + 20 * s) << "levels stay";
    EXPECT_TRUE(allZero(bucket().siteCounters[s]));
  }
  EXPECT_EQ(slot.categoryCounters[0][3].requests, 0);
  EXPECT_EQ(slot.categoryCounters[1][1].bytesSent, 0);
  EXPECT_EQ(slot.categoryCounters[9][14].responseTime, 0.0);
  EXPECT_EQ(slot.categoryCounters[9][14].pending, 1004 + 50 * 14);
  EXPECT_TRUE(allZero(bucket().categoryCounters[0][3]));
  // A second flush finds nothing left to add outside the configuration.
  slot.siteUpdated = slot.categoryUpdated = 1;
  // The slot's flags had to be set again because the first flush cleared them. The bucket's flags
  // are now 1, so this flush clears nothing, and any leftover it added would show in the zero
  // checks.
  writeResult();
  EXPECT_TRUE(allZero(bucket().siteCounters[2]));
  EXPECT_TRUE(allZero(bucket().categoryCounters[1][1]));
}

// Replaces the fixture's two sites by a configuration with none. The slot still holds counts for
// each site and category, and none of them may reach the bucket.
TEST_F(Flush, NoSitesMeansOnlyTheGlobalBlock) {
  ASSERT_EQ(setConfigInfo(*testing::emptyConfig()), 1);
  busySlot();
  writeResult();
  EXPECT_EQ(bucket().globalCounters.requests, 101);
  for (const CounterBlock& site : bucket().siteCounters) EXPECT_TRUE(allZero(site));
  EXPECT_TRUE(allZero(bucket().categoryCounters[0][0]));
}

// Even with no flag set in the slot, writeResult takes and gives the semaphore and refreshes the
// configuration copy. It must not touch the bucket's counters in that case.
TEST_F(Flush, WriteResultWithNothingFlaggedStillUsesTheBucketAndRefreshes) {
  semid_ds before{};
  ASSERT_EQ(semctl(segment.semaphore(0).id(), 0, IPC_STAT, &before), 0);
  // The kernel leaves sem_otime at 0 until the first semop on the set, so a nonzero value after
  // the flush proves that the semaphore was really used.
  EXPECT_EQ(before.sem_otime, 0);
  fill(bucket().globalCounters, 7);  // consumed (flag 0): untouched unless added to
  segment.config()->configVersion = 2;
  segment.config()->numSites = 1;
  writeResult();
  semid_ds after{};
  ASSERT_EQ(semctl(segment.semaphore(0).id(), 0, IPC_STAT, &after), 0);
  EXPECT_NE(after.sem_otime, 0) << "the semaphore was operated on";
  EXPECT_EQ(segment.semaphore(0).value(), 1);
  // The old value is base 7 plus word index 1. A consumed part is cleared only when the flush has
  // something to put there.
  EXPECT_EQ(bucket().globalCounters.requests, 8) << "nothing added, nothing cleared";
  EXPECT_EQ(bucket().globalUpdated, 0);
  EXPECT_EQ(configInfoVersion(), 2);
  EXPECT_EQ(ConfigView()->numSites, 1);
}

// numSites serves as a marker of which contents the copy holds: it stays 2 while the versions are
// equal, becomes 7 with version 2, and stays 7 when the segment carries the withdrawn version.
TEST_F(Flush, ConfigurationIsRefreshedOnlyByANewerVersion) {
  segment.config()->configVersion = 1;  // equal to the copy's
  segment.config()->numSites = 7;
  writeResult();
  EXPECT_EQ(ConfigView()->numSites, 2);
  segment.config()->configVersion = 2;
  writeResult();
  EXPECT_EQ(ConfigView()->numSites, 7);
  segment.config()->configVersion = kWithdrawnVersion;
  segment.config()->numSites = 3;
  writeResult();
  EXPECT_EQ(ConfigView()->numSites, 7);
}

// A child process holds the bucket while the parent flushes. The two pipes fix the order: the
// child reports that it has the semaphore, and it gives it back only after the parent's byte
// arrives.
TEST_F(Flush, ABusyBucketIsSkippedAndNothingIsLost) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  if (child == 0) {
    // Another process of the bucket holds it until told to let go.
    char byte = bucketTake(segment.semaphore(0).id(), BucketWait::kNoWait) == 0 ? 'y' : 'n';
    // The exit codes tell the failures apart: 2 and 3 for the pipes, 1 for giving the bucket back.
    // _exit keeps the child from running the exit handlers it inherited from the test process.
    if (write(fromChild[1], &byte, 1) != 1) _exit(2);
    if (read(toChild[0], &byte, 1) != 1) _exit(3);
    _exit(bucketGive(segment.semaphore(0).id()) == 0 ? 0 : 1);
  }
  char byte = 0;
  // Blocks until the child has tried the semaphore, so the writeResult below is certain to meet a
  // held bucket.
  ASSERT_EQ(read(fromChild[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  WorkingResult& slot = slotResult(0);
  countAdd(slot.globalCounters.requests, 3);
  slot.globalUpdated = 1;
  // Raised so that a refresh would be visible: the copy must still say 1 after the skipped flush
  // and 5 after the one that succeeds.
  segment.config()->configVersion = 5;
  writeResult();  // must return at once
  EXPECT_EQ(bucket().globalCounters.requests, 0);
  EXPECT_EQ(slot.globalCounters.requests, 3) << "kept for the next flush";
  EXPECT_EQ(slot.globalUpdated, 1);
  EXPECT_EQ(configInfoVersion(), 1) << "a skipped flush does not refresh";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // Waiting for the child's exit guarantees that the semaphore is free before the second flush;
  // otherwise that one could be skipped as well.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // No flag is set here, because the skipped flush left globalUpdated at 1. The kept 3 and this 1
  // arrive together as 4.
  countAdd(slot.globalCounters.requests, 1);
  writeResult();
  EXPECT_EQ(bucket().globalCounters.requests, 4);
  EXPECT_EQ(slot.globalCounters.requests, 0);
  EXPECT_EQ(configInfoVersion(), 5);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST_F(Flush, WriteResultFlushesIntoItsOwnBucket) {
  // writeResult chooses its bucket by this process-wide number, so both the counts and the
  // semaphore operation must go to index 1.
  bucketNumber.store(1);
  busySlot();
  writeResult();
  EXPECT_EQ(segment.bucket(1)->globalCounters.requests, 101);
  EXPECT_TRUE(allZero(segment.bucket(0)->globalCounters));
  EXPECT_EQ(segment.semaphore(1).value(), 1);
}

TEST_F(Flush, WriteResultWithoutASegmentDoesNothing) {
  // With no segment there is nowhere to add, so the slot must keep both its counts and its flag
  // for a flush that can deliver them.
  shmPtr.store(nullptr);
  WorkingResult& slot = busySlot();
  writeResult();
  EXPECT_EQ(slot.globalCounters.requests, 101);
  EXPECT_EQ(slot.globalUpdated, 1);
}

// One monitor cycle as the monitor thread runs it.
void monitorCycle(testing::TestSegment& segment) {
  // flushSlotsIntoBucket is called with the semaphore already held, so the caller has to pair the
  // take and the give. A failed ASSERT here leaves only this helper; the calling test continues.
  ASSERT_EQ(bucketTake(segment.bucket(0)->semId, BucketWait::kBounded), 0);
  flushSlotsIntoBucket(*segment.bucket(0));
  ASSERT_EQ(bucketGive(segment.bucket(0)->semId), 0);
}

// The monitor clears consumed parts even when no slot has anything to add, whereas writeResult
// leaves them as they are. The second cycle shows that this does not depend on being the first
// flush.
TEST_F(Flush, MonitorClearsConsumedBlocksEveryCycle) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    fill(bucket().globalCounters, 50);
    fill(bucket().siteCounters[3], 50);
    fill(bucket().categoryCounters[9][14], 50);
    monitorCycle(segment);
    EXPECT_TRUE(allZero(bucket().globalCounters));
    EXPECT_TRUE(allZero(bucket().siteCounters[3]));
    EXPECT_TRUE(allZero(bucket().categoryCounters[9][14]));
    EXPECT_EQ(bucket().globalUpdated + bucket().siteUpdated + bucket().categoryUpdated, 0);
  }
}

// The monitor sums over all slots, and each negative level counts as 0 for its own slot, so it
// cannot cancel another slot's connections. Site 1 gets 2 + 2 + 0 = 4, and pending gets 0 + 3 + 3
// = 6.
TEST_F(Flush, MonitorAddsEverySlotAndLevelsAsNeverNegative) {
  for (int index : {0, 10, 74}) {
    WorkingResult& slot = slotResult(index);
    countAdd(slot.globalCounters.requests, index + 1);
    slot.globalCounters.activeConnections = index == 10 ? -2 : 1;
    slot.globalUpdated = 1;
    countAdd(slot.siteCounters[1].bytesSent, 100);
    slot.siteCounters[1].activeConnections = index == 74 ? -5 : 2;
    slot.siteUpdated = 1;
    slot.categoryCounters[0][2].pending = index == 0 ? -1 : 3;
    countAdd(slot.categoryCounters[0][2].requests, 1);
    slot.categoryUpdated = 1;
  }
  monitorCycle(segment);
  // Slots 0, 10 and 74 counted one more than their index, 87 in total.
  EXPECT_EQ(bucket().globalCounters.requests, 1 + 11 + 75);
  EXPECT_EQ(bucket().globalCounters.activeConnections, 2) << "-2 adds 0";
  EXPECT_EQ(bucket().siteCounters[1].bytesSent, 300);
  EXPECT_EQ(bucket().siteCounters[1].activeConnections, 4);
  EXPECT_EQ(bucket().categoryCounters[0][2].pending, 6);
  EXPECT_EQ(bucket().categoryCounters[0][2].requests, 3);
  EXPECT_EQ(slotResult(10).globalCounters.activeConnections, -2) << "levels are never reset";
  EXPECT_EQ(slotResult(74).siteCounters[1].activeConnections, -5);
  // A level is added again while its block is flagged again, and the bucket
  // sums it until the agent consumes.
  for (int index : {10, 74}) slotResult(index).categoryUpdated = 1;
  monitorCycle(segment);
  // The 6 from the first cycle plus 3 from each of the two slots flagged again. Requests stay at 3
  // because the counts were taken the first time, while levels remain in the slots.
  EXPECT_EQ(bucket().categoryCounters[0][2].pending, 12);
  EXPECT_EQ(bucket().categoryCounters[0][2].requests, 3);
  EXPECT_EQ(slotResult(10).categoryCounters[0][2].pending, 3);
}

// Only the global part changed in the slot, so the agent must not be told that the site and
// category parts have news.
TEST_F(Flush, MonitorSetsOnlyTheFlagsOfWhatItAdded) {
  WorkingResult& slot = slotResult(5);
  countAdd(slot.globalCounters.errors, 1);
  slot.globalUpdated = 1;
  monitorCycle(segment);
  EXPECT_EQ(bucket().globalCounters.errors, 1);
  EXPECT_EQ(bucket().globalUpdated, 1);
  EXPECT_EQ(bucket().siteUpdated, 0);
  EXPECT_EQ(bucket().categoryUpdated, 0);
  EXPECT_EQ(slot.globalUpdated, 0);
}

TEST_F(Flush, MonitorAddsACountWhoseFlagWasTakenBeforeIt) {
  // A hook that marks first and counts second can lose the race with the
  // flag's take; the count is still added at the next cycle.
  WorkingResult& slot = slotResult(3);
  // Flag without a count: the first cycle takes the flag and finds nothing to add, as when a hook
  // has marked but not yet counted.
  slot.siteUpdated = 1;
  monitorCycle(segment);
  countAdd(slot.siteCounters[0].requests, 1);
  countAdd(slot.globalCounters.bytesSent, 9);
  timeAdd(slot.categoryCounters[1][0].responseTime, 1.5);
  // The slot's flags are all 0 now, so the counts arrive only because the monitor looks at the
  // counters themselves and not just at the flags. It must also set the bucket's flags, or the
  // agent would not read them.
  monitorCycle(segment);
  EXPECT_EQ(bucket().siteCounters[0].requests, 1);
  EXPECT_EQ(bucket().globalCounters.bytesSent, 9);
  EXPECT_EQ(double{bucket().categoryCounters[1][0].responseTime}, 1.5);
  EXPECT_EQ(bucket().siteUpdated, 1);
  EXPECT_EQ(bucket().globalUpdated, 1);
  EXPECT_EQ(bucket().categoryUpdated, 1);
}

// Differs from the other flushes in three ways: it ignores the slot's flags, it adds onto consumed
// parts without clearing them (40 + 7 = 47), and of the levels set here it adds only the sites'
// open connections.
TEST_F(Flush, ExitFlushAddsWhatIsLeftWithoutClearingAndTakesIt) {
  // Consumed bucket blocks with old values: the exit flush adds onto them.
  bucket().globalCounters.requests = 40;
  bucket().siteCounters[0].requests = 40;
  bucket().categoryCounters[0][0].requests = 40;
  WorkingResult& slot = slotResult(0);
  countAdd(slot.globalCounters.requests, 7);
  slot.globalCounters.activeConnections = 2;
  slot.siteCounters[0].activeConnections = 2;
  // A negative level must add 0, so site 1 shows 0 in the bucket and not -3.
  slot.siteCounters[1].activeConnections = -3;
  countAdd(slot.siteCounters[0].requests, 7);
  countAdd(slot.categoryCounters[0][0].requests, 7);
  timeAdd(slot.categoryCounters[0][0].responseTime, 2.0);
  slot.categoryCounters[0][0].pending = 4;
  countAdd(slot.categoryCounters[0][5].requests, 7);  // beyond the configuration
  // The exit flush, like the monitor's, runs with the bucket's semaphore held by its caller.
  ASSERT_EQ(bucketTake(bucket().semId, BucketWait::kBounded), 0);
  exitFlushSlot0(bucket());  // flags are 0: added all the same
  ASSERT_EQ(bucketGive(bucket().semId), 0);
  EXPECT_EQ(bucket().globalCounters.requests, 47);
  EXPECT_EQ(bucket().globalCounters.activeConnections, 0);
  EXPECT_EQ(bucket().siteCounters[0].requests, 47);
  EXPECT_EQ(bucket().siteCounters[0].activeConnections, 2);
  EXPECT_EQ(bucket().siteCounters[1].activeConnections, 0);
  EXPECT_EQ(bucket().categoryCounters[0][0].requests, 47);
  EXPECT_EQ(double{bucket().categoryCounters[0][0].responseTime}, 2.0);
  // The slot's pending level of 4 is left out on exit, although writeResult and the monitor add
  // it.
  EXPECT_EQ(bucket().categoryCounters[0][0].pending, 0);
  EXPECT_EQ(bucket().categoryCounters[0][5].requests, 0);
  EXPECT_EQ(bucket().globalUpdated, 1);
  EXPECT_EQ(bucket().siteUpdated, 1);
  EXPECT_EQ(bucket().categoryUpdated, 1);
  // What it added is taken, so a later monitor cycle cannot add it again; levels stay.
  EXPECT_EQ(slot.globalCounters.requests, 0);
  EXPECT_EQ(slot.siteCounters[0].requests, 0);
  EXPECT_EQ(slot.categoryCounters[0][0].requests, 0);
  EXPECT_EQ(double{slot.categoryCounters[0][0].responseTime}, 0.0);
  EXPECT_EQ(slot.globalCounters.activeConnections, 2);
  EXPECT_EQ(slot.categoryCounters[0][0].pending, 4);
}

// Request threads count while a monitor flushes and an agent consumes:
// everything counted arrives exactly once.
TEST_F(Flush, ConcurrentCountingFlushingAndConsumingLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // Two stop flags because the threads end in stages: the monitor and the publisher stop once
  // counting is done, while the agent goes on consuming until both have been joined.
  std::atomic<bool> countingDone{false};
  std::atomic<bool> stop{false};
  struct Totals {
    long requests = 0, bytes = 0, siteRequests = 0, categoryRequests = 0;
    double time = 0;
  } consumed;

  // Plays the agent: it reads a part only when its flag is set and then resets the flag, leaving
  // the values in place for the next flush to clear. Reading without looking at the flag would
  // count the same values twice. It must run under the bucket's semaphore while other threads
  // flush.
  auto consume = [&] {
    ResultStruct& b = bucket();
    if (b.globalUpdated) {
      consumed.requests += b.globalCounters.requests;
      consumed.bytes += b.globalCounters.bytesSent;
      b.globalUpdated = 0;
    }
    if (b.siteUpdated) {
      consumed.siteRequests += b.siteCounters[1].requests;
      b.siteUpdated = 0;
    }
    if (b.categoryUpdated) {
      consumed.categoryRequests += b.categoryCounters[0][1].requests;
      consumed.time += b.categoryCounters[0][1].responseTime;
      b.categoryUpdated = 0;
    }
  };

  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&, t] {
      // Slots 0, 17, 34 and 51, one for each thread, so the only contention on a slot is between
      // its counting thread and the monitor.
      WorkingResult& slot = slotResult(t * 17);
      std::minstd_rand random(t);
      for (int i = 0; i < kRounds; ++i) {
        // Hooks may mark before or after counting; both must be safe.
        const bool markFirst = random() % 2 == 0;
        // With the mark first, the monitor may take it before the counts below exist; they then
        // have to wait in the slot for a later cycle without being lost.
        if (markFirst) __atomic_store_n(&slot.globalUpdated, 1, __ATOMIC_RELEASE);
        countAdd(slot.globalCounters.requests, 1);
        countAdd(slot.globalCounters.bytesSent, 3);
        if (!markFirst) __atomic_store_n(&slot.globalUpdated, 1, __ATOMIC_RELEASE);
        countAdd(slot.siteCounters[1].requests, 1);
        // Sites are marked after counting and categories before it, so each round covers both
        // orders whatever the random choice was for the global block.
        __atomic_store_n(&slot.siteUpdated, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&slot.categoryUpdated, 1, __ATOMIC_RELEASE);
        countAdd(slot.categoryCounters[0][1].requests, 1);
        timeAdd(slot.categoryCounters[0][1].responseTime, 0.5);
      }
    });
  }
  std::thread monitor([&] {
    while (!countingDone.load()) monitorCycle(segment);
  });
  std::thread agent([&] {
    while (!stop.load()) {
      // A take that fails means the semaphore is not held, so the agent must neither consume nor
      // give it back; it tries again.
      if (bucketTake(bucket().semId, BucketWait::kBounded) != 0) continue;
      consume();
      bucketGive(bucket().semId);
      std::this_thread::yield();
    }
  });
  std::thread publisher([&] {
    // The same layout published again and again: flushes see whole blocks.
    for (int32_t version = 2; !countingDone.load(); ++version) {
      // Replaces the copy while the monitor is reading it. If a flush saw a half-replaced
      // configuration, site 1 or its category could look unconfigured, its counts would be
      // dropped, and the totals below would fall short.
      setConfigInfo(*twoSites(version));
      std::this_thread::yield();
    }
  });
  // The order of the joins matters: counting ends first, then the flushing and publishing threads,
  // and the agent last.
  for (auto& counter : counters) counter.join();
  countingDone = true;
  monitor.join();
  publisher.join();
  stop = true;
  agent.join();
  // Collects what was counted after the monitor thread last passed a slot. The consume() that
  // follows needs no semaphore because all the other threads have been joined.
  monitorCycle(segment);
  consume();
  const long expected = static_cast<long>(kThreads) * kRounds;
  EXPECT_EQ(consumed.requests, expected);
  EXPECT_EQ(consumed.bytes, 3 * expected);
  EXPECT_EQ(consumed.siteRequests, expected);
  EXPECT_EQ(consumed.categoryRequests, expected);
  // Sums of 0.5 are exact in binary floating point, so 80000 rounds must give exactly 40000 in any
  // order of addition.
  EXPECT_EQ(consumed.time, 0.5 * expected);
}

// More than 4 GiB through one bucket between two readings of the agent, by each flush: the
// records' 32-bit words keep the bytes modulo 2^32, the extension's byte totals every byte, at
// the process, the site and the category; a site outside the configuration adds none.
enum class Flusher { kWriteWhole, kWriteChanged, kMonitor };

// Runs each of its tests once for each of the three flushes, on top of the slots, configuration
// and segment that Flush prepares.
class FlushBytes : public Flush, public ::testing::WithParamInterface<Flusher> {
 protected:
  void SetUp() override {
    Flush::SetUp();
    // Sized to the segment's bucket count, and therefore created after the base SetUp. TearDown
    // removes it while the fixture's segment still exists.
    ASSERT_TRUE(createExtensionSegment(segment.buckets()));
  }
  void TearDown() override { removeExtensionSegment(/*detach=*/true); }
};

TEST_P(FlushBytes, FourGiBAndMoreBetweenTwoReadingsAreWholeInTheByteTotals) {
  // Each amount fits a signed 32-bit word, so the slot does not wrap between flushes. The wrap
  // happens in the bucket, where five flushes pile up unread.
  constexpr int32_t kSent = 1'610'612'736;  // 1.5 GiB in one slot between two flushes
  constexpr int32_t kReceived = 1'073'741'825;
  constexpr int kFlushes = 5;
  WorkingResult& slot = slotResult(0);
  for (int i = 0; i < kFlushes; ++i) {
    countAdd(slot.globalCounters.bytesSent, kSent);
    countAdd(slot.globalCounters.bytesReceived, kReceived);
    countAdd(slot.siteCounters[1].bytesSent, kSent);
    countAdd(slot.siteCounters[1].bytesReceived, kReceived);
    countAdd(slot.categoryCounters[0][2].bytesSent, kSent);
    // Site 5 gets a change mark below as well, so the walk over changed blocks does visit it and
    // has to drop its bytes itself.
    countAdd(slot.siteCounters[5].bytesSent, kSent);  // no such site configured
    slot.globalUpdated = slot.siteUpdated = slot.categoryUpdated = 1;
    // countAdd on a bare field leaves no change mark, and the kChangedBlocks walk passes over
    // unmarked blocks, so the marks are set by hand.
    slot.siteChanged[1] = slot.siteChanged[5] = 1;
    slot.categoriesChanged[0] = slot.categoryChanged[0][2] = 1;
    switch (GetParam()) {
      case Flusher::kWriteWhole:
        ASSERT_EQ(flushSlotZero(BucketWait::kNoWait, SlotWalk::kWholeRecord), 0);
        break;
      case Flusher::kWriteChanged:
        ASSERT_EQ(flushSlotZero(BucketWait::kNoWait, SlotWalk::kChangedBlocks), 0);
        break;
      case Flusher::kMonitor:
        monitorCycle(segment);
        break;
    }
  }
  // Widened before multiplying, because the product, 8,053,063,680, does not fit 32 bits.
  const uint64_t sent = uint64_t{kSent} * kFlushes;
  const uint64_t received = uint64_t{kReceived} * kFlushes;
  ASSERT_GT(sent, uint64_t{1} << 32);
  const ExtensionBytesBucket& wide = *extensionBytes(extensionHeader.load(), 2, 0);
  EXPECT_EQ(wide.global.sent, sent);
  EXPECT_EQ(wide.global.received, received);
  EXPECT_EQ(wide.sites[1].sent, sent);
  EXPECT_EQ(wide.sites[1].received, received);
  EXPECT_EQ(wide.categories[0][2].sent, sent);
  EXPECT_EQ(wide.categories[0][2].received, 0u);
  EXPECT_EQ(wide.sites[5].sent, 0u) << "outside the configuration";
  EXPECT_EQ(wide.sites[0].sent, 0u);
  EXPECT_EQ(extensionBytes(extensionHeader.load(), 2, 1)->global.sent, 0u) << "another bucket";
  // The records' words: the same bytes modulo 2^32, and the totals agree with them there.
  EXPECT_EQ(static_cast<uint32_t>(bucket().globalCounters.bytesSent), static_cast<uint32_t>(sent));
  EXPECT_EQ(static_cast<uint32_t>(bucket().siteCounters[1].bytesReceived),
            static_cast<uint32_t>(received));
  EXPECT_EQ(static_cast<uint32_t>(bucket().categoryCounters[0][2].bytesSent),
            static_cast<uint32_t>(sent));
  EXPECT_NE(static_cast<uint64_t>(static_cast<uint32_t>(bucket().globalCounters.bytesSent)), sent)
      << "the word alone has lost the wraps";
}

// More than 4 GiB through one slot before its first flush, in calls of the largest size the
// kernel moves at once: the slot's 32-bit words wrap, and the byte totals still get every byte.
TEST_P(FlushBytes, FourGiBAndMoreInOneSlotBeforeItsFlushAreWholeInTheByteTotals) {
  // 2,147,479,552 bytes, just under the signed 32-bit maximum. Two calls stay 8192 bytes short of
  // 2^32, and the third wraps the word.
  constexpr int32_t kLargestCall = 0x7ffff000;
  constexpr int kCalls = 5;
  constexpr int32_t kTail = 12'345;
  WorkingResult& slot = slotResult(0);
  RequestInfo request{};
  request.siteIndex = 0;
  // Only the first two entries of categories count as matched. The request's bytes go in full to
  // site 0 and to each of these categories, not split between them.
  request.numCategories = 2;
  request.categories[0] = 2;
  request.categories[1] = 0;
  for (int i = 0; i < kCalls; ++i) {
    // Goes through the counting functions instead of a bare countAdd, since here the slot's own
    // words wrap before any flush and the part beyond 32 bits has to be kept as well.
    countProcessBytesSent(slot, kLargestCall);
    countProcessBytesReceived(slot, kLargestCall);
    countRequestBytesSent(slot, request, kLargestCall);
    countSiteBytesReceived(slot, 1, kLargestCall);
  }
  countProcessBytesSent(slot, kTail);
  countRequestBytesSent(slot, request, kTail);
  // No block marks are set by hand in this test, so the changed-blocks walk depends on those left
  // by the calls above.
  markAllUpdated(slot);
  switch (GetParam()) {
    case Flusher::kWriteWhole:
      ASSERT_EQ(flushSlotZero(BucketWait::kNoWait, SlotWalk::kWholeRecord), 0);
      break;
    case Flusher::kWriteChanged:
      ASSERT_EQ(flushSlotZero(BucketWait::kNoWait, SlotWalk::kChangedBlocks), 0);
      break;
    case Flusher::kMonitor:
      monitorCycle(segment);
      break;
  }
  const uint64_t moved = uint64_t{kLargestCall} * kCalls;
  // More than 2^33, so each sent word wraps twice: 10,737,397,760 bytes before the tail is added.
  ASSERT_GT(moved, uint64_t{1} << 33);
  const ExtensionBytesBucket& wide = *extensionBytes(extensionHeader.load(), 2, 0);
  EXPECT_EQ(wide.global.sent, moved + kTail);
  EXPECT_EQ(wide.global.received, moved);
  EXPECT_EQ(wide.sites[0].sent, moved + kTail);
  EXPECT_EQ(wide.sites[1].received, moved);
  EXPECT_EQ(wide.sites[0].received, 0u);
  EXPECT_EQ(wide.categories[0][2].sent, moved + kTail);
  EXPECT_EQ(wide.categories[0][0].sent, moved + kTail);
  EXPECT_EQ(wide.categories[0][1].sent, 0u) << "a category the request did not match";
  EXPECT_EQ(static_cast<uint32_t>(bucket().globalCounters.bytesSent),
            static_cast<uint32_t>(moved + kTail));
  // Nothing of the wraps stays in the slot for a later flush to add a second time.
  monitorCycle(segment);
  EXPECT_EQ(wide.global.sent, moved + kTail);
  EXPECT_EQ(wide.categories[0][2].sent, moved + kTail);
}

INSTANTIATE_TEST_SUITE_P(Flushes, FlushBytes,
                         ::testing::Values(Flusher::kWriteWhole, Flusher::kWriteChanged,
                                           Flusher::kMonitor),
                         [](const ::testing::TestParamInfo<Flusher>& info) {
                           // The returned text becomes the last part of the test's name, so it
                           // must be unique in the suite and hold only letters, digits and
                           // underscores.
                           switch (info.param) {
                             case Flusher::kWriteWhole:
                               return "writeWholeRecord";
                             case Flusher::kWriteChanged:
                               return "writeChangedBlocks";
                             case Flusher::kMonitor:
                               return "monitorCycle";
                           }
                           // Reached only by a value outside the enumerators; a new Flusher needs
                           // a case here and in the switches of both tests.
                           return "unknown";
                         });

}  // namespace
}  // namespace vostrel
