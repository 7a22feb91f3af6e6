// extension_counting_test.cc -- the extension figures of a request (status classes, response-time
// histograms, in flight) as the counting unit moves them, and their flush by difference into a
// real extension segment; built against both copies.
#include "common/counting/extension_counting.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/extension_flush.h"
#include "common/counting/request_counting.h"
#include "common/counting/thread_extension.h"
#include "common/layout/extension.h"
#include "common/segment/extension_segment.h"
#include "tests/common/config_builder.h"
#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

using testing::addCategory;
using testing::addSite;
using testing::emptyConfig;

struct IndexCase {
  uint64_t nanos;
  int index;
};

TEST(HistogramIndex, EveryBoundItsNextNanosecondZeroAndHuge) {
  std::vector<IndexCase> cases = {{0, 0}, {1, 0}, {std::numeric_limits<uint64_t>::max(), 18}};
  for (int i = 0; i < static_cast<int>(kHistogramBuckets); ++i) {
    cases.push_back({kHistogramBoundNanos[i], i});          // a bound is in its own bucket
    cases.push_back({kHistogramBoundNanos[i] + 1, i + 1});  // one nanosecond more is not
    cases.push_back({kHistogramBoundNanos[i] - 1, i});
  }
  for (const IndexCase& c : cases) {
    EXPECT_EQ(histogramIndexOf(c.nanos), c.index) << c.nanos << " ns";
  }
  // The nanosecond bounds are the exported bounds in seconds.
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
    EXPECT_DOUBLE_EQ(static_cast<double>(kHistogramBoundNanos[i]) / 1e9, kHistogramBounds[i]);
  }
}

// Site 0 "alpha" with categories 0 (/a*) and 1 (/a/b*); site 1 "beta" without any.
std::unique_ptr<ConfigInfo> alphaBeta() {
  auto config = emptyConfig();
  addSite(*config, "alpha");
  addCategory(*config, 0, {"/a*"});
  addCategory(*config, 0, {"/a/b*"});
  addSite(*config, "beta");
  return config;
}

// A bucket that receives what the working figures gained since the fixture started: each test
// sees its own counting only, whatever ran before it in this process.
class ExtensionCounting : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    startExtensionCounting(/*threaded=*/GetParam());
    auto all = emptyConfig();
    for (int s = 0; s < kMaxSites; ++s) {
      addSite(*all, "site" + std::to_string(s));
      for (int c = 0; c < kMaxCategories; ++c) addCategory(*all, s, {"/x"});
    }
    scratch = std::make_unique<ExtensionBucket>();
    flushExtensionInto(*scratch, *all, ExtensionFlush::kCycle);
    baseLevel = countedLevel(workingExtension.global.inFlight);
    std::memset(static_cast<void*>(&result), 0, sizeof result);
    std::memset(&request, 0, sizeof request);
    to = std::make_unique<ExtensionBucket>();
  }

  void start(const char* host, const char* url, bool awaitsAnswer = true) {
    RequestText text{host, static_cast<int>(std::strlen(host)), url,
                     static_cast<int>(std::strlen(url))};
    countRequestStart(result, request, *config, text, true, awaitsAnswer);
  }

  void flush() { flushExtensionInto(*to, *config, ExtensionFlush::kCycle); }

  int64_t globalLevel() const { return countedLevel(workingExtension.global.inFlight) - baseLevel; }

  std::unique_ptr<ConfigInfo> config = alphaBeta();
  std::unique_ptr<ExtensionBucket> scratch;
  std::unique_ptr<ExtensionBucket> to;
  int64_t baseLevel = 0;  // the level left by the tests before this one in the process
  WorkingResult result;
  RequestInfo request;
};

uint64_t histogramCount(const ExtensionBlock& block) {
  uint64_t count = 0;
  for (uint64_t n : block.duration.counts) count += n;
  return count;
}

struct ClassCase {
  int32_t statusClass;
  int index;
};

TEST_P(ExtensionCounting, EachClassAtTheProcessTheSiteAndEachCategoryWithItsTime) {
  const ClassCase cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 5}, {6, 5}, {9, 5}};
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.statusClass);
    SetUp();
    start("alpha", "/a/b/c");
    ASSERT_EQ(request.numCategories, 2);
    EXPECT_EQ(request.inFlight, 1);
    // 3 ms ago: the histogram's bucket (2.5 ms, 5 ms].
    request.startTime.nanoseconds -= 3'000'000;
    if (request.startTime.nanoseconds < 0) {
      request.startTime.nanoseconds += 1'000'000'000;
      request.startTime.seconds -= 1;
    }
    countResponseStart(result, &request, c.statusClass);
    flush();
    for (const ExtensionBlock* block :
         {&to->global, &to->sites[0], &to->categories[0][0], &to->categories[0][1]}) {
      for (int k = 0; k < kStatusClasses; ++k) {
        EXPECT_EQ(block->responses[k], k == c.index ? 1U : 0U) << "class index " << k;
      }
      EXPECT_EQ(block->duration.counts[5], 1U);
      EXPECT_EQ(histogramCount(*block), 1U);
      EXPECT_GE(block->duration.sumNanos, 3'000'000U);
      EXPECT_LT(block->duration.sumNanos, 5'000'000U);
      EXPECT_EQ(block->inFlight, 0);
    }
    EXPECT_EQ(to->sites[1].responses[c.index], 0U);
    EXPECT_EQ(to->categories[0][2].responses[c.index], 0U);
    // The result records' response time comes from the same two reads, classes up to 3 only.
    const double seconds = result.categoryCounters[0][0].responseTime;
    if (c.statusClass <= 3) {
      EXPECT_DOUBLE_EQ(seconds, static_cast<double>(to->global.duration.sumNanos) / 1e9);
    } else {
      EXPECT_EQ(seconds, 0.0);
    }
  }
}

TEST_P(ExtensionCounting, ASiteWithoutCategoriesAndARequestWithoutASiteAreTimedToo) {
  start("beta", "/zzz");
  countResponseStart(result, &request, 2);
  start("gamma", "/a");
  EXPECT_NE(request.startTime.seconds, 0);
  countResponseStart(result, &request, 4);
  countResponseStart(result, nullptr, 5);  // a status no request waits for: the class only
  flush();
  EXPECT_EQ(to->global.responses[1], 1U);
  EXPECT_EQ(to->global.responses[3], 1U);
  EXPECT_EQ(to->global.responses[4], 1U);
  EXPECT_EQ(histogramCount(to->global), 2U);
  EXPECT_EQ(to->sites[1].responses[1], 1U);
  EXPECT_EQ(histogramCount(to->sites[1]), 1U);
  EXPECT_EQ(to->sites[0].responses[3], 0U);
}

// Every way a request can stop waiting takes it out of flight once, at every level.
TEST_P(ExtensionCounting, InFlightGoesDownExactlyOnceWhateverEndsTheRequest) {
  struct Ending {
    const char* name;
    void (*end)(WorkingResult&, RequestInfo&);
  };
  const Ending endings[] = {
      {"answered, then its connection closed",
       [](WorkingResult& r, RequestInfo& q) {
         countResponseStart(r, &q, 2);
         countRequestEnd(r, q, false);
       }},
      {"answered twice (a second final status line)",
       [](WorkingResult& r, RequestInfo& q) {
         countResponseStart(r, &q, 2);
         countResponseStart(r, &q, 5);
       }},
      {"settled twice, then aborted",
       [](WorkingResult& r, RequestInfo& q) {
         countRequestSettled(r, q);
         countRequestSettled(r, q);
         countRequestEnd(r, q, true);
       }},
      {"aborted", [](WorkingResult& r, RequestInfo& q) { countRequestEnd(r, q, true); }},
      {"aborted alone (an HTTP/2 stream), then its connection closed",
       [](WorkingResult& r, RequestInfo& q) {
         countRequestAborted(r, q);
         countRequestEnd(r, q, false);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    SetUp();
    start("alpha", "/a/b");
    EXPECT_EQ(globalLevel(), 1);
    EXPECT_EQ(countedLevel(workingExtension.sites[0].inFlight), 1);
    EXPECT_EQ(countedLevel(workingExtension.categories[0][1].inFlight), 1);
    e.end(result, request);
    EXPECT_EQ(globalLevel(), 0);
    EXPECT_EQ(countedLevel(workingExtension.sites[0].inFlight), 0);
    EXPECT_EQ(countedLevel(workingExtension.categories[0][0].inFlight), 0);
    EXPECT_EQ(countedLevel(workingExtension.categories[0][1].inFlight), 0);
  }
}

// HTTP/2 requests are a count of their own at every level a request reaches, flushed by
// difference like the other counts and consumed by the agent; HTTP/1 requests do not move it.
TEST_P(ExtensionCounting, Http2RequestsCountAtTheirLevelsAndFlushByDifference) {
  start("alpha", "/a/b");
  countHttp2Request(request);
  countResponseStart(result, &request, 2);
  start("alpha", "/a");  // HTTP/1
  countResponseStart(result, &request, 2);
  start("beta", "/x");
  countHttp2Request(request);
  countResponseStart(result, &request, 2);
  start("gamma", "/a");  // no site: the process only
  countHttp2Request(request);
  countResponseStart(result, &request, 2);
  flush();
  EXPECT_EQ(to->global.http2Requests, 3U);
  EXPECT_EQ(to->sites[0].http2Requests, 1U);
  EXPECT_EQ(to->categories[0][0].http2Requests, 1U);
  EXPECT_EQ(to->categories[0][1].http2Requests, 1U);
  EXPECT_EQ(to->sites[1].http2Requests, 1U);
  EXPECT_EQ(to->sites[2].http2Requests, 0U);
  // The agent consumed them: only what is new arrives at the next flush.
  to->global.http2Requests = 0;
  to->sites[0].http2Requests = 0;
  flush();
  EXPECT_EQ(to->global.http2Requests, 0U);
  start("alpha", "/zzz");
  countHttp2Request(request);
  countResponseStart(result, &request, 2);
  flush();
  EXPECT_EQ(to->global.http2Requests, 1U);
  EXPECT_EQ(to->sites[0].http2Requests, 1U);
  EXPECT_EQ(to->categories[0][0].http2Requests, 1U);  // not consumed: 1 before, none new
}

// An aborted stream moves aborts at the process, its site and categories and leaves the
// connection's counts alone; its categories are no longer pending.
TEST_P(ExtensionCounting, AnAbortedStreamCountsAnAbortWithoutEndingItsConnection) {
  countConnectionOpened(result);
  start("alpha", "/a/b");
  countRequestAborted(result, request);
  EXPECT_EQ(result.globalCounters.aborted, 1);
  EXPECT_EQ(result.globalCounters.activeConnections, 1);
  EXPECT_EQ(result.siteCounters[0].aborted, 1);
  EXPECT_EQ(result.siteCounters[0].activeConnections, 1);
  EXPECT_EQ(result.categoryCounters[0][0].aborted, 1);
  EXPECT_EQ(result.categoryCounters[0][1].aborted, 1);
  EXPECT_EQ(result.categoryCounters[0][1].pending, 0);
  EXPECT_EQ(globalLevel(), 0);
  start("gamma", "/a");  // no site: the process's abort only
  countRequestAborted(result, request);
  EXPECT_EQ(result.globalCounters.aborted, 2);
  EXPECT_EQ(result.siteCounters[0].aborted, 1);
}

TEST_P(ExtensionCounting, AReusedRequestLeavesFlightBeforeTheNextOneEnters) {
  start("alpha", "/a/b");  // its answer was never read
  start("beta", "/x");
  EXPECT_EQ(globalLevel(), 1);
  EXPECT_EQ(countedLevel(workingExtension.sites[0].inFlight), 0);
  EXPECT_EQ(countedLevel(workingExtension.categories[0][1].inFlight), 0);
  EXPECT_EQ(countedLevel(workingExtension.sites[1].inFlight), 1);
  start("alpha", "/a", /*awaitsAnswer=*/false);  // beyond the pipeline: never in flight
  EXPECT_EQ(globalLevel(), 0);
  EXPECT_EQ(request.inFlight, 0);
}

TEST_P(ExtensionCounting, LevelsAreHandedOverAsTheyStandAndTheExitFlushTakesThemTo0) {
  RequestInfo second{};
  start("alpha", "/a/b");
  std::swap(request, second);
  start("alpha", "/a");
  flush();
  EXPECT_EQ(to->global.inFlight, 2);
  EXPECT_EQ(to->sites[0].inFlight, 2);
  EXPECT_EQ(to->categories[0][0].inFlight, 2);
  EXPECT_EQ(to->categories[0][1].inFlight, 1);
  countResponseStart(result, &request, 2);
  flush();
  EXPECT_EQ(to->global.inFlight, 1);
  EXPECT_EQ(to->categories[0][0].inFlight, 1);
  // The agent consumes counts, never levels: zeroed counts stay zero when nothing new came.
  to->global.responses[1] = 0;
  flush();
  EXPECT_EQ(to->global.responses[1], 0U);
  EXPECT_EQ(to->global.inFlight, 1);
}

TEST_P(ExtensionCounting, CountsBeyondTheConfiguredSitesAreNotWalked) {
  auto oneSite = emptyConfig();
  addSite(*oneSite, "alpha");
  start("beta", "/x");
  countResponseStart(result, &request, 3);
  flushExtensionInto(*to, *oneSite, ExtensionFlush::kCycle);
  EXPECT_EQ(to->global.responses[2], 1U);
  EXPECT_EQ(to->sites[1].responses[2], 0U);
  EXPECT_EQ(to->sites[0].responses[2], 0U);
}

// Threads count while a flusher flushes into a real segment under its semaphore and an agent
// consumes (adds and zeroes the counts) under the same semaphore: the agent ends with exactly
// what was counted, and the level with what is still in flight. Each thread counts into a copy of
// its own (plain adds), or all into the shared copy (atomic adds, a thread past the pool).
class ConcurrentExtensionFlush : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentExtensionFlush, IsExactUnderConcurrentCounting) {
  const bool ownCopies = GetParam();
  auto config = alphaBeta();
  testing::TestSegment segment(1);
  ASSERT_TRUE(createExtensionSegment(1));
  ASSERT_TRUE(mapThreadExtensions());
  ExtensionHeader* header = extensionHeader.load();
  ExtensionBucket& shared = *extensionBucket(header, 0);
  const int semId = ownSemaphore(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> withOwnCopy{0};
  std::atomic<bool> counting{true};
  std::atomic<bool> stop{false};
  uint64_t consumed[kStatusClasses] = {};
  uint64_t consumedHistogram = 0;
  uint64_t consumedNanos = 0;
  auto consume = [&] {
    for (int k = 0; k < kStatusClasses; ++k) {
      consumed[k] += shared.sites[0].responses[k];
      shared.sites[0].responses[k] = 0;
    }
    for (uint64_t& n : shared.sites[0].duration.counts) {
      consumedHistogram += n;
      n = 0;
    }
    consumedNanos += shared.sites[0].duration.sumNanos;
    shared.sites[0].duration.sumNanos = 0;
  };
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([t, ownCopies, &withOwnCopy] {
      for (int i = 0; i < kRounds; ++i) {
        const ExtensionTarget target =
            ownCopies ? extensionTarget(true) : sharedExtensionTarget(true);
        if (i == 0 && !target.atomic) ++withOwnCopy;
        ExtensionBlock& site = targetBlock(target, siteBlock(0));
        inFlightUp(site.inFlight, target.atomic);
        const uint64_t nanos = 1000 * static_cast<uint64_t>(i % 7);
        extensionResponseAt(site, (t + i) % kStatusClasses, histogramIndexOf(nanos), nanos, true,
                            target.atomic);
        if (i % 2 == 0) inFlightDown(site.inFlight, target.atomic);
      }
    });
  }
  std::thread flusher([&] {
    while (counting.load()) {
      if (bucketTake(semId, BucketWait::kBounded) != 0) continue;
      flushExtension(0, *config, ExtensionFlush::kCycle);
      bucketGive(semId);
    }
  });
  std::thread agent([&] {
    while (!stop.load()) {
      if (bucketTake(semId, BucketWait::kBounded) != 0) continue;
      consume();
      bucketGive(semId);
      std::this_thread::yield();
    }
  });
  for (auto& counter : counters) counter.join();
  counting = false;
  flusher.join();
  stop = true;
  agent.join();
  flushExtension(0, *config, ExtensionFlush::kCycle);
  consume();
  uint64_t counted[kStatusClasses] = {};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) ++counted[(t + i) % kStatusClasses];
  }
  uint64_t total = 0;
  for (int k = 0; k < kStatusClasses; ++k) {
    EXPECT_EQ(consumed[k], counted[k]) << "class index " << k;
    total += consumed[k];
  }
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kRounds);
  EXPECT_EQ(consumedHistogram, total);
  uint64_t nanos = 0;
  for (int i = 0; i < kRounds; ++i) nanos += 1000 * static_cast<uint64_t>(i % 7);
  EXPECT_EQ(consumedNanos, nanos * kThreads);
  EXPECT_EQ(shared.sites[0].inFlight, kThreads * kRounds / 2);
  EXPECT_EQ(withOwnCopy.load(), ownCopies ? kThreads : 0);
  // The level this test left goes, for the tests after it in this process.
  for (int e = 0; e < threadExtensionCount(); ++e) threadBlock(e, siteBlock(0)).inFlight = 0;
  workingExtension.sites[0].inFlight = 0;
  removeExtensionSegment(/*detach=*/true);
}

INSTANTIATE_TEST_SUITE_P(Copies, ConcurrentExtensionFlush, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ownPerThread" : "sharedAtomic";
                         });

// In a threaded worker a request may be read in one thread and settled in another: each thread's
// copy then holds a part of the level below or above 0, and only their sum is the level.
TEST_P(ExtensionCounting, ARequestThatLeavesInAnotherThreadLeavesTheLevelRight) {
  start("alpha", "/a/b");
  EXPECT_EQ(globalLevel(), 1);
  std::thread other([this] { countRequestEnd(result, request, true); });
  other.join();
  EXPECT_EQ(globalLevel(), 0);
  EXPECT_EQ(countedLevel(workingExtension.sites[0].inFlight), 0);
  EXPECT_EQ(countedLevel(workingExtension.categories[0][1].inFlight), 0);
  flush();
  EXPECT_EQ(to->sites[0].inFlight, 0);
  EXPECT_EQ(to->categories[0][1].inFlight, 0);
  start("alpha", "/a");                                // one more, answered nowhere yet
  std::thread again([this] { start("beta", "/x"); });  // reuses the request: alpha leaves there
  again.join();
  flush();
  EXPECT_EQ(to->sites[0].inFlight, 0);
  EXPECT_EQ(to->sites[1].inFlight, 1);
  EXPECT_EQ(to->global.inFlight, 1);
}

// A forked child starts from what its parent counted: it never adds the parent's unflushed
// figures (the parent does), only its own, and its levels start at 0.
TEST_P(ExtensionCounting, AForkedChildDoesNotAddItsParentsCounts) {
  testing::TestSegment segment(1);
  ASSERT_TRUE(createExtensionSegment(1));
  ExtensionBucket& shared = *extensionBucket(extensionHeader.load(), 0);
  start("alpha", "/a");
  countResponseStart(result, &request, 2);  // flushed before the fork
  flushExtension(0, *config, ExtensionFlush::kCycle);
  start("alpha", "/a");
  countResponseStart(result, &request, 4);  // not flushed before the fork
  start("alpha", "/a");                     // in flight across the fork
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RequestInfo own{};
    std::swap(request, own);
    start("alpha", "/a");
    countResponseStart(result, &request, 5);  // the child's own answer
    std::swap(request, own);
    countRequestEnd(result, request, true);  // the inherited request: not the child's level
    flushExtension(0, *config, ExtensionFlush::kExit);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shared.sites[0].responses[3], 0U) << "the parent's unflushed count, added by the child";
  EXPECT_EQ(shared.sites[0].responses[4], 1U) << "the child's own count";
  EXPECT_EQ(shared.sites[0].inFlight, 0) << "the parent's level, as its last flush set it";
  flushExtension(0, *config, ExtensionFlush::kCycle);
  EXPECT_EQ(shared.sites[0].responses[1], 1U);
  EXPECT_EQ(shared.sites[0].responses[3], 1U);
  EXPECT_EQ(shared.sites[0].responses[4], 1U);
  EXPECT_EQ(histogramCount(shared.sites[0]), 3U);
  EXPECT_EQ(shared.sites[0].inFlight, 1);
  removeExtensionSegment(/*detach=*/true);
}

// A process's exit flush takes its part of the shared levels back to 0, and a monitor cycle after
// it (exit() runs atexit handlers while the monitor thread lives on) does not raise them again.
// Run in a child, which starts with levels of its own at 0.
TEST_P(ExtensionCounting, TheExitFlushTakesTheProcesssLevelsTo0ForGood) {
  testing::TestSegment segment(1);
  ASSERT_TRUE(createExtensionSegment(1));
  ExtensionBucket& shared = *extensionBucket(extensionHeader.load(), 0);
  shared.sites[0].inFlight = 5;  // another process's part of the bucket's level
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RequestInfo second{};
    start("alpha", "/a");
    std::swap(request, second);
    start("alpha", "/a/b");
    countResponseStart(result, &request, 2);  // answered just before the exit
    flushExtension(0, *config, ExtensionFlush::kCycle);
    const bool raised = shared.sites[0].inFlight == 6 && shared.categories[0][0].inFlight == 1;
    flushExtension(0, *config, ExtensionFlush::kExit);
    const bool lowered = shared.sites[0].inFlight == 5 && shared.categories[0][0].inFlight == 0;
    flushExtension(0, *config, ExtensionFlush::kCycle);
    _exit(raised && lowered ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the level before and after the child's exit flush";
  EXPECT_EQ(shared.sites[0].inFlight, 5);
  EXPECT_EQ(shared.global.inFlight, 0);
  EXPECT_EQ(shared.categories[0][0].inFlight, 0);
  EXPECT_EQ(shared.sites[0].responses[1], 1U) << "the counts went with it";
  removeExtensionSegment(/*detach=*/true);
}

INSTANTIATE_TEST_SUITE_P(Counting, ExtensionCounting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "threaded" : "oneThread";
                         });

// The segment as it is made: its size, mode and header, found by its bucket count; flushes go
// into the named bucket only; removal removes it.
TEST(ExtensionSegment, MadeWithItsHeaderFlushedIntoItsBucketsAndRemoved) {
  testing::TestSegment segment(3, /*ownBucket=*/2);
  ASSERT_TRUE(createExtensionSegment(3));
  const int id = extensionId.load();
  ASSERT_GE(id, 0);
  struct shmid_ds status {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
  EXPECT_EQ(status.shm_segsz, extensionSize(3));
  EXPECT_EQ(status.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(status.shm_perm.cuid, geteuid());
  ExtensionHeader* header = extensionHeader.load();
  EXPECT_EQ(header->magic, kExtensionMagic);
  EXPECT_EQ(header->version, kExtensionVersion);
  EXPECT_EQ(header->buckets, 3);
  EXPECT_EQ(header->histogramBounds, static_cast<int32_t>(kHistogramBuckets));
  EXPECT_EQ(header->statusClasses, kStatusClasses);
  EXPECT_TRUE(extensionCounting.load());

  auto config = alphaBeta();
  auto scratch = std::make_unique<ExtensionBucket>();
  flushExtensionInto(*scratch, *config, ExtensionFlush::kCycle);
  extensionResponseAt(workingExtension.global, 1, histogramIndexOf(42), 42, true, true);
  flushExtension(3, *config, ExtensionFlush::kCycle);  // beyond the segment: nothing
  flushExtension(2, *config, ExtensionFlush::kCycle);
  EXPECT_EQ(extensionBucket(header, 2)->global.responses[1], 1U);
  EXPECT_EQ(extensionBucket(header, 2)->global.duration.sumNanos, 42U);
  EXPECT_EQ(extensionBucket(header, 1)->global.responses[1], 0U);

  removeExtensionSegment(/*detach=*/true);
  EXPECT_EQ(extensionId.load(), -1);
  EXPECT_EQ(extensionHeader.load(), nullptr);
  EXPECT_NE(shmctl(id, IPC_STAT, &status), 0);
  EXPECT_TRUE(errno == EINVAL || errno == EIDRM);
}

// A segment the system refuses leaves nothing behind and names nothing: the result records are
// counted without it.
TEST(ExtensionSegment, ARefusedSegmentLeavesNothingNamed) {
  testing::TestSegment segment(1);
  EXPECT_FALSE(createExtensionSegment(1 << 30)) << "about 38 TB";
  EXPECT_EQ(extensionId.load(), -1);
  EXPECT_EQ(extensionHeader.load(), nullptr);
  auto config = alphaBeta();
  flushExtension(0, *config, ExtensionFlush::kCycle);  // nothing to flush into: no fault
}

// An attaching worker takes only a segment of the right size, owner and layout.
TEST(ExtensionSegment, AnAttachingWorkerChecksSizeOwnerAndHeader) {
  testing::TestSegment segment(2);
  ASSERT_TRUE(createExtensionSegment(2));
  const int id = extensionId.load();
  ExtensionHeader* made = extensionHeader.load();
  struct shmid_ds resultStatus {};
  // The result segment's stand-in: the same owner and mode as the extension.
  ASSERT_EQ(shmctl(id, IPC_STAT, &resultStatus), 0);
  extensionId.store(-1);
  extensionHeader.store(nullptr);

  EXPECT_FALSE(attachExtensionSegment(id, 3, resultStatus)) << "another bucket count";
  struct shmid_ds otherMode = resultStatus;
  otherMode.shm_perm.mode = 0666;
  EXPECT_FALSE(attachExtensionSegment(id, 2, otherMode)) << "another mode";
  made->buckets = 3;  // anyone in the group can write the header
  EXPECT_FALSE(attachExtensionSegment(id, 2, resultStatus)) << "a header for another layout";
  EXPECT_EQ(extensionHeader.load(), nullptr);
  made->buckets = 2;
  EXPECT_TRUE(attachExtensionSegment(id, 2, resultStatus));
  EXPECT_EQ(extensionId.load(), id);
  ASSERT_NE(extensionHeader.load(), nullptr);
  EXPECT_EQ(extensionHeader.load()->buckets, 2);
  removeExtensionSegment(/*detach=*/true);
  shmdt(made);
}

}  // namespace
}  // namespace vostrel
