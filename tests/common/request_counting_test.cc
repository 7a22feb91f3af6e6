// request_counting_test.cc -- the counting of a request at the process, its site and its
// categories; built against both copies (the shim's hooks and the module's call the same unit).
#include "common/counting/request_counting.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <memory>

#include "common/base/process_state.h"
#include "tests/common/config_builder.h"

namespace vostrel {
namespace {

using testing::addCategory;
using testing::addSite;
using testing::emptyConfig;

// Site 0 "alpha" with categories 0 (/a*), 1 (/shop*) and 2 (/a/b*); site 1 "beta" with none.
class RequestCounting : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again for each one, so it has to rebuild the config and
  // zero both records. Sites and categories take their positions from the order of these calls,
  // and the tests index the counters by those positions.
  void SetUp() override {
    config = emptyConfig();
    std::memset(static_cast<void*>(&result), 0, sizeof result);
    std::memset(&request, 0, sizeof request);
    addSite(*config, "alpha");
    addCategory(*config, 0, {"/a*"});
    addCategory(*config, 0, {"/shop*"});
    addCategory(*config, 0, {"/a/b*"});
    addSite(*config, "beta");
  }

  // A null host or URL goes in with length 0, since strlen must not be given a null pointer. The
  // tests expect true exactly when the host matches a configured site.
  bool start(const char* host, const char* url, bool opensSiteConnection, bool awaitsAnswer) {
    RequestText text{host, host == nullptr ? 0 : static_cast<int>(std::strlen(host)), url,
                     url == nullptr ? 0 : static_cast<int>(std::strlen(url))};
    return countRequestStart(result, request, *config, text, opensSiteConnection, awaitsAnswer);
  }

  // A request of site 0 in categories 0 and 2 that started `secondsAgo` seconds ago.
  void startedAgo(int secondsAgo) {
    ASSERT_TRUE(start("alpha", "/a/b/c", true, true));
    ASSERT_EQ(request.numCategories, 2);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // the clock the counting reads
    // Moves the start back by whole seconds and keeps the current nanoseconds, so the time
    // measured later is secondsAgo plus the short run of the test: with 2, at least 2.0.
    request.startTime.seconds = static_cast<int32_t>(now.tv_sec) - secondsAgo;
    request.startTime.nanoseconds = static_cast<int32_t>(now.tv_nsec);
  }

  WorkingResult result;
  RequestInfo request;
  std::unique_ptr<ConfigInfo> config = emptyConfig();
};

// One row for countRequestStart: the inputs, then what it has to leave in the request and in the
// counters of site 0 and category 0.
struct StartCase {
  const char* name;
  const char* host;
  const char* url;
  bool opensSiteConnection;
  bool awaitsAnswer;
  int32_t site;         // expected siteIndex
  int32_t categories;   // expected numCategories
  int32_t connections;  // site connections (and open connections)
  int32_t pending;      // pending of category 0
};

TEST_F(RequestCounting, RequestStartCountsEveryLevelItReaches) {
  // /a/b/c matches /a* and /a/b*, which gives 2 categories; /a/x matches only /a*, and /zzz
  // neither. An unmatched URL still counts for the site, while an unknown or absent host stops at
  // the process, with siteIndex -1.
  const StartCase cases[] = {
      {"site and two categories", "alpha", "/a/b/c", true, true, 0, 2, 1, 1},
      {"later request of the connection", "alpha", "/a/b/c", false, true, 0, 2, 0, 1},
      {"beyond the pipeline: not pending", "alpha", "/a/x", true, false, 0, 1, 1, 0},
      {"site without a matching category", "alpha", "/zzz", true, true, 0, 0, 1, 0},
      {"URL not matched", "alpha", nullptr, true, true, 0, 0, 1, 0},
      {"no configured site", "gamma", "/a", true, true, -1, 0, 0, 0},
      {"no Host", nullptr, "/a", true, true, -1, 0, 0, 0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    request.numCategories = 7;  // left by an earlier request
    EXPECT_EQ(start(c.host, c.url, c.opensSiteConnection, c.awaitsAnswer), c.site >= 0);
    EXPECT_EQ(request.siteIndex, c.site);
    EXPECT_EQ(request.numCategories, c.categories);
    EXPECT_EQ(result.globalCounters.requests, 1);
    EXPECT_EQ(result.globalCounters.connections, 0);  // the process's connection is the hook's
    EXPECT_EQ(result.globalUpdated, 1);
    const CounterBlock& site = result.siteCounters[0];
    EXPECT_EQ(site.requests, c.site == 0 ? 1 : 0);
    EXPECT_EQ(site.connections, c.connections);
    EXPECT_EQ(site.activeConnections, c.connections);
    EXPECT_EQ(result.siteUpdated, c.site >= 0 ? 1 : 0);
    EXPECT_EQ(result.categoryCounters[0][0].requests, c.categories > 0 ? 1 : 0);
    EXPECT_EQ(result.categoryCounters[0][0].pending, c.pending);
    EXPECT_EQ(result.categoryCounters[0][1].requests, 0);
    // Stays 1 when two categories match, so it does not count the categories.
    EXPECT_EQ(result.categoryUpdated, c.categories > 0 ? 1 : 0);
    EXPECT_EQ(request.startTime.seconds != 0, c.categories > 0);  // stamped only with a category
  }
}

// The first argument matters only while the second is 0: (200, 503) gives 5. The expected values
// are those of integer division by 100, so 99 falls to 0.
TEST(StatusClassOf, TheOverrideWinsWhenNotZero) {
  EXPECT_EQ(statusClassOf(200, 0), 2);
  EXPECT_EQ(statusClassOf(404, 0), 4);
  EXPECT_EQ(statusClassOf(99, 0), 0);
  EXPECT_EQ(statusClassOf(200, 503), 5);
  EXPECT_EQ(statusClassOf(0, 302), 3);
}

// Expected change after one answer of the class. Classes 4 and 5 move their own counter and
// errors, 3 only its own, and 0, 2 and 6 none of the four.
struct AnswerCase {
  int32_t statusClass;
  int32_t status3xx, status4xx, status5xx, errors;
  bool timed;  // response time added to the categories
};

TEST_F(RequestCounting, ResponseStartCountsTheClassAndTheResponseTime) {
  const AnswerCase cases[] = {
      {0, 0, 0, 0, 0, true},  {2, 0, 0, 0, 0, true},  {3, 1, 0, 0, 0, true},
      {4, 0, 1, 0, 1, false}, {5, 0, 0, 1, 1, false}, {6, 0, 0, 0, 0, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.statusClass);
    SetUp();
    startedAgo(2);
    countResponseStart(result, &request, c.statusClass);
    for (const CounterBlock* block : {&result.globalCounters, &result.siteCounters[0]}) {
      EXPECT_EQ(block->status3xx, c.status3xx);
      EXPECT_EQ(block->status4xx, c.status4xx);
      EXPECT_EQ(block->status5xx, c.status5xx);
      EXPECT_EQ(block->errors, c.errors);
    }
    for (int category : {0, 2}) {
      const WorkingCategoryBlock& block = result.categoryCounters[0][category];
      // The start made it 1; the answer brings it to 0 whatever its class, also where no time is
      // added.
      EXPECT_EQ(block.pending, 0);
      EXPECT_EQ(block.errors, c.errors);
      if (c.timed) {
        EXPECT_GE(block.responseTime, 2.0);
        // The bound is loose so that a slow machine still passes.
        EXPECT_LT(block.responseTime, 60.0);
      } else {
        EXPECT_EQ(block.responseTime, 0.0);
      }
    }
  }
}

TEST_F(RequestCounting, AStatusNoRequestWaitsForCountsForTheProcessOnly) {
  startedAgo(1);
  // With a null request there is no site or category to charge, and the waiting request stays as
  // it was: its pending remains 1.
  countResponseStart(result, nullptr, 5);
  EXPECT_EQ(result.globalCounters.status5xx, 1);
  EXPECT_EQ(result.siteCounters[0].status5xx, 0);
  EXPECT_EQ(result.categoryCounters[0][0].errors, 0);
  EXPECT_EQ(result.categoryCounters[0][0].pending, 1);
}

TEST_F(RequestCounting, BytesGoToTheRequestsSiteAndCategories) {
  ASSERT_TRUE(start("alpha", "/a/b/c", true, true));
  // The amounts all differ, so bytes added at the wrong level show. Process calls and request or
  // site calls are separate: 300 sent for the request leaves the process at 500. Site -1 is
  // dropped, so its 1000 reaches neither site 0 nor the process.
  countProcessBytesSent(result, 500);
  countRequestBytesSent(result, request, 300);
  countProcessBytesReceived(result, 60);
  countSiteBytesReceived(result, 0, 40);
  countSiteBytesReceived(result, -1, 1000);
  EXPECT_EQ(result.globalCounters.bytesSent, 500);
  EXPECT_EQ(result.globalCounters.bytesReceived, 60);
  EXPECT_EQ(result.siteCounters[0].bytesSent, 300);
  EXPECT_EQ(result.siteCounters[0].bytesReceived, 40);
  EXPECT_EQ(result.categoryCounters[0][0].bytesSent, 300);
  EXPECT_EQ(result.categoryCounters[0][2].bytesSent, 300);
  EXPECT_EQ(result.categoryCounters[0][1].bytesSent, 0);
}

TEST_F(RequestCounting, RequestEndClosesTheLevelsAndCountsAnAbort) {
  for (bool aborted : {false, true}) {
    SCOPED_TRACE(aborted);
    SetUp();
    // countRequestStart leaves the process's connection alone, so it has to be opened here for
    // countRequestEnd to close. The total stays 1 afterwards and only activeConnections returns to
    // 0.
    countConnectionOpened(result);
    ASSERT_TRUE(start("alpha", "/a/b/c", true, true));
    countRequestEnd(result, request, aborted);
    EXPECT_EQ(result.globalCounters.connections, 1);
    EXPECT_EQ(result.globalCounters.activeConnections, 0);
    EXPECT_EQ(result.siteCounters[0].activeConnections, 0);
    EXPECT_EQ(result.globalCounters.aborted, aborted ? 1 : 0);
    EXPECT_EQ(result.siteCounters[0].aborted, aborted ? 1 : 0);
    EXPECT_EQ(result.categoryCounters[0][0].aborted, aborted ? 1 : 0);
    // Ended either way: no longer pending, whether or not it was answered.
    EXPECT_EQ(result.categoryCounters[0][0].pending, 0);
    EXPECT_EQ(result.categoryCounters[0][2].pending, 0);
  }
}

TEST_F(RequestCounting, PendingNeverGoesBelowZero) {
  ASSERT_TRUE(start("alpha", "/a/b/c", true, true));
  // The first call takes pending from 1 to 0. The second call and the end of the request find 0
  // and have to leave it, where a plain subtraction would reach -1 and then -2.
  countRequestSettled(result, request);
  countRequestSettled(result, request);
  countRequestEnd(result, request, true);
  EXPECT_EQ(result.categoryCounters[0][0].pending, 0);
  EXPECT_EQ(result.categoryCounters[0][2].pending, 0);
}

// True when no site or category block of `result` holds anything.
bool siteAndCategoryBlocksEmpty(const WorkingResult& result) {
  // Looks only at the fields named here, which include those that the calls in the next test move
  // for a valid site. A counting call that moves another field needs it added.
  for (const CounterBlock& site : result.siteCounters) {
    if (site.requests != 0 || site.bytesSent != 0 || site.errors != 0 || site.aborted != 0 ||
        site.activeConnections != 0 || site.status4xx != 0) {
      return false;
    }
  }
  for (const auto& site : result.categoryCounters) {
    for (const WorkingCategoryBlock& category : site) {
      if (category.bytesSent != 0 || category.errors != 0 || category.aborted != 0 ||
          category.pending != 0 || category.responseTime != 0.0) {
        return false;
      }
    }
  }
  return true;
}

// A request state out of the record's bounds (a damaged or stale one) moves the process's
// counters only and writes nothing beyond the blocks.
TEST_F(RequestCounting, OutOfBoundsSitesAndCategoriesCountForTheProcessOnly) {
  for (int32_t site : {-1, kMaxSites}) {
    SCOPED_TRACE(site);
    SetUp();
    request.siteIndex = site;
    // A count larger than the array, with an index past the end and a negative one in front. The
    // other entries are still 0 from SetUp, an index in range, so the bad site has to keep them
    // out too.
    request.numCategories = kMaxCategories + 5;
    request.categories[0] = kMaxCategories;
    request.categories[1] = -3;
    countResponseStart(result, &request, 4);
    countRequestBytesSent(result, request, 10);
    countRequestSettled(result, request);
    countRequestEnd(result, request, true);
    EXPECT_EQ(result.globalCounters.status4xx, 1);
    EXPECT_EQ(result.globalCounters.aborted, 1);
    EXPECT_TRUE(siteAndCategoryBlocksEmpty(result));
  }
}

TEST(CountTowardsFlush, RestartsAtTheInterval) {
  ASSERT_EQ(shmPtr.load(), nullptr);  // no segment: the flush itself adds nothing
  // Both words are shared by the whole process, so the test sets them before it counts. With 3,
  // the calls leave 1, 2 and then 0, as the third event reaches the interval and starts the count
  // again.
  requestInterval.store(3);
  currentRequestCount.store(0);
  const int32_t expected[] = {1, 2, 0, 1, 2, 0};
  for (int32_t count : expected) {
    countTowardsFlush();
    EXPECT_EQ(currentRequestCount.load(), count);
  }
  requestInterval.store(0);  // 0 or less: every event flushes
  countTowardsFlush();
  EXPECT_EQ(currentRequestCount.load(), 0);
  // Leaves a positive interval behind, so that later events in this process do not each flush.
  requestInterval.store(5);
}

}  // namespace
}  // namespace vostrel
