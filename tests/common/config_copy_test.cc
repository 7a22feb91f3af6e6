// config_copy_test.cc -- the configuration copy: refresh by version, whole-block
// replacement under concurrent readers, pins, fork.
#include "common/counting/config_copy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "tests/common/config_builder.h"

namespace vostrel {
namespace {

// A block whose first and last words both carry the version, so a reader can
// tell a mixture of two blocks.
std::unique_ptr<ConfigInfo> stamped(int32_t version) {
  // The version is narrowed to a char for the last byte of siteAliases, so versions stay
  // distinguishable there only while they fit in one; 300 would leave the same byte as 44.
  auto config = testing::emptyConfig();
  config->configVersion = version;
  config->numSites = version;
  config->flushInterval = version;
  config->siteAliases[9][5][127] = static_cast<char>(version);
  config->parentPid = version;
  return config;
}

// Both sides of the alias comparison are narrowed the same way, so a version too large for a char
// still matches its own stamp.
bool consistent(const ConfigInfo& config) {
  return config.numSites == config.configVersion && config.parentPid == config.configVersion &&
         config.siteAliases[9][5][127] == static_cast<char>(config.configVersion);
}

// The copy outlives a test, so this one has to run before anything in the process calls
// setConfigInfo; a version published earlier would show up here instead of 0.
TEST(ConfigCopy, FirstViewSeesAZeroBlock) {
  ConfigView view;
  EXPECT_EQ(view->configVersion, 0);
  EXPECT_EQ(view->numSites, 0);
  EXPECT_EQ((*view).parentPid, 0);
  EXPECT_EQ(configInfoVersion(), 0);
  // The block holds 0 here, which is reported as the default of 60.
  EXPECT_EQ(configInfoFlushInterval(), 60);
}

// Stands in for the shared segment with a block on the heap: tests edit it directly and then ask
// for a refresh.
class SharedBlock : public ::testing::Test {
 protected:
  void SetUp() override { shmConfig.store(shared.get()); }
  // TearDown runs before the fixture's members are destroyed, so shmConfig never points at a freed
  // block.
  void TearDown() override { shmConfig.store(nullptr); }
  std::unique_ptr<ConfigInfo> shared = testing::emptyConfig();
};

TEST_F(SharedBlock, CopiesOnlyANewerVersion) {
  // Replaces whatever an earlier test left in the copy, so the steps below start from version 0
  // with 0 sites.
  ASSERT_EQ(setConfigInfo(*stamped(0)), 1);
  shared->configVersion = 0;
  shared->numSites = 3;
  EXPECT_EQ(checkLatestConfigInfo(), 0) << "0 is not newer than 0";
  EXPECT_EQ(ConfigView()->numSites, 0);
  shared->configVersion = 1;
  EXPECT_EQ(checkLatestConfigInfo(), 1);
  EXPECT_EQ(ConfigView()->numSites, 3);
  EXPECT_EQ(configInfoVersion(), 1);
  // A change of content under an unchanged version stays unseen; the 4 arrives only with version 2
  // below.
  shared->numSites = 4;
  EXPECT_EQ(checkLatestConfigInfo(), 0) << "equal versions are not copied";
  EXPECT_EQ(ConfigView()->numSites, 3);
  shared->configVersion = kWithdrawnVersion;
  EXPECT_EQ(checkLatestConfigInfo(), 0) << "the comparison is signed";
  shared->configVersion = 2;
  EXPECT_EQ(checkLatestConfigInfo(), 1);
  EXPECT_EQ(ConfigView()->numSites, 4);
}

// A version forced to the top (anyone in the agent's group can write it) must
// not freeze the block that came with it: any published version (1 or more)
// other than the copy's is taken, a lower one too; unpublished ones never.
TEST_F(SharedBlock, TakesAnyOtherPublishedVersionNotOnlyAGreaterOne) {
  struct Step {
    int32_t version;
    int32_t sites;
    bool copied;
  };
  ASSERT_EQ(setConfigInfo(*stamped(0)), 1);
  // The refused steps in the middle all expect 4 sites, left by Step{1, 4, true}. INT32_MAX comes
  // both first and after version 1, so the move down to a lower version is tried twice: to 1 and
  // to 2.
  for (Step step : {Step{INT32_MAX, 0, true}, Step{1, 4, true}, Step{1, 5, false},
                    Step{-1, 6, false}, Step{kWithdrawnVersion, 6, false}, Step{0, 6, false},
                    Step{INT32_MIN, 6, false}, Step{INT32_MAX, 7, true}, Step{2, 8, true}}) {
    shared->configVersion = step.version;
    int32_t before = ConfigView()->numSites;
    shared->numSites = step.sites;
    EXPECT_EQ(checkLatestConfigInfo(), step.copied ? 1 : 0) << step.version;
    EXPECT_EQ(ConfigView()->numSites, step.copied ? step.sites : before) << step.version;
  }
  EXPECT_EQ(configInfoVersion(), 2);
}

TEST_F(SharedBlock, UnconditionalCopyIgnoresTheVersion) {
  ASSERT_EQ(setConfigInfo(*stamped(5)), 1);
  // checkLatestConfigInfo would refuse -1; copyConfigInfo takes it along with the new interval.
  shared->configVersion = -1;
  shared->flushInterval = 30;
  EXPECT_EQ(copyConfigInfo(), 1);
  EXPECT_EQ(configInfoVersion(), -1);
  EXPECT_EQ(configInfoFlushInterval(), 30);
}

TEST(ConfigCopy, NoSegmentMeansNoRefresh) {
  shmConfig.store(nullptr);
  EXPECT_EQ(checkLatestConfigInfo(), 0);
  EXPECT_EQ(copyConfigInfo(), 0);
}

TEST(ConfigCopy, FlushIntervalBelowOneMeansSixty) {
  for (int32_t interval : {0, -5, 1, 30}) {
    // Every round publishes version 1 again and still expects success: setConfigInfo does not
    // compare versions.
    auto config = stamped(1);
    config->flushInterval = interval;
    ASSERT_EQ(setConfigInfo(*config), 1);
    EXPECT_EQ(configInfoFlushInterval(), interval < 1 ? 60 : interval);
  }
}

TEST(ConfigCopy, APinnedViewKeepsItsBlockAndWritersSkipRatherThanWait) {
  ASSERT_EQ(setConfigInfo(*stamped(1)), 1);
  // The view pins the block current at its construction until it goes out of scope, so version 2
  // has to go into another block, and version 3 into the last one free.
  ConfigView first;
  ASSERT_EQ(setConfigInfo(*stamped(2)), 1);
  ConfigView second;
  ASSERT_EQ(setConfigInfo(*stamped(3)), 1);
  // Both spare blocks are pinned: the refresh is skipped, not waited for.
  EXPECT_EQ(setConfigInfo(*stamped(4)), 0);
  EXPECT_EQ(configInfoVersion(), 3);
  EXPECT_EQ(first->configVersion, 1);
  EXPECT_TRUE(consistent(*first));
  EXPECT_EQ(second->configVersion, 2);
  EXPECT_TRUE(consistent(*second));
}

TEST(ConfigCopy, AnUnpinnedBlockIsReusedAfterTheViewEnds) {
  ASSERT_EQ(setConfigInfo(*stamped(1)), 1);
  {
    ConfigView first;
    ASSERT_EQ(setConfigInfo(*stamped(2)), 1);
    ConfigView second;
    ASSERT_EQ(setConfigInfo(*stamped(3)), 1);
  }
  // Had the pins outlived their views, this would return 0 as in the test above.
  EXPECT_EQ(setConfigInfo(*stamped(4)), 1);
  EXPECT_EQ(setConfigInfo(*stamped(5)), 1);
  EXPECT_EQ(configInfoVersion(), 5);
}

TEST(ConfigCopy, ReadersNeverSeeAMixtureWhileAWriterReplaces) {
  ASSERT_EQ(setConfigInfo(*stamped(1)), 1);
  std::vector<std::unique_ptr<ConfigInfo>> blocks;
  // Versions up to 120 fit even a signed char, so no two blocks share an alias stamp. Building
  // them beforehand leaves the writer loop with nothing but publishing.
  for (int32_t v = 1; v <= 120; ++v) blocks.push_back(stamped(v));
  std::atomic<bool> stop{false};
  std::atomic<long> mixtures{0};
  std::atomic<long> backwards{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int32_t last = 0;
      while (!stop.load()) {
        // A new view each round drops the previous pin, which lets the writer find a spare block
        // again.
        ConfigView view;
        if (!consistent(*view)) ++mixtures;
        // The writer offers versions in rising order, so a thread's next view may repeat a version
        // but not go below its last one.
        if (view->configVersion < last) ++backwards;
        last = view->configVersion;
        ++reads;
      }
    });
  }
  int published = 0;
  for (auto& block : blocks) {
    // Adds 0 for a refresh skipped because readers held the spares.
    published += setConfigInfo(*block);
    std::this_thread::yield();
  }
  while (reads.load() < 1000) std::this_thread::yield();
  // Readers stop only after 1000 reads; otherwise the writer could finish before they had looked
  // at anything.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixtures.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(published, 0);
  // The last successful publication is what a new view sees.
  EXPECT_TRUE(consistent(*ConfigView()));
  // Versions rise by at least one per success: if only 1, 2 and 5 got through, published is 3 and
  // the version 5.
  EXPECT_GE(configInfoVersion(), published);
}

TEST(ConfigCopy, AForkedChildCanRefreshDespitePinsOfOtherThreads) {
  ASSERT_EQ(setConfigInfo(*stamped(1)), 1);
  std::atomic<int> pinned{0};
  std::atomic<bool> release{false};
  // The count goes up only after the view exists, so whoever sees it knows the pin is held.
  auto pinCurrent = [&] {
    ConfigView view;
    ++pinned;
    while (!release) std::this_thread::yield();
  };
  // Started before version 2 is published, so it pins version 1; the second thread pins version 2
  // likewise.
  std::thread first(pinCurrent);
  while (pinned.load() < 1) std::this_thread::yield();
  ASSERT_EQ(setConfigInfo(*stamped(2)), 1);
  std::thread second(pinCurrent);
  while (pinned.load() < 2) std::this_thread::yield();
  ASSERT_EQ(setConfigInfo(*stamped(3)), 1);
  ASSERT_EQ(setConfigInfo(*stamped(4)), 0) << "both spares are pinned in this process";
  pid_t child = fork();
  if (child == 0) {
    // The pinning threads do not exist here; their pins must not either.
    bool refreshed = setConfigInfo(*stamped(4)) == 1 && configInfoVersion() == 4 &&
                     setConfigInfo(*stamped(5)) == 1 && configInfoVersion() == 5;
    // _exit keeps the child from running the exit handlers and remaining tests it inherited; the
    // exit code carries its result to the parent.
    _exit(refreshed ? 0 : 1);
  }
  // Released only after the fork, so both pins were held at the moment the child was made.
  release = true;
  first.join();
  second.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child exited by itself rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vostrel
