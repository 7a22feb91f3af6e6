// module_counts_test.cc -- what mod_vo1 counts for real HTTP requests served
// by the host program, read from the real bucket after each flush.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/module/host_fixture.h"

namespace vostrel::testing {
namespace {

class ModuleCountsTest : public ModuleHostTest {
 protected:
  // A host whose children flush every `interval` logged requests, with the
  // sites below published and picked up by the child (one flush of plain
  // requests makes it refresh its copy).
  void startMeasured(int interval, int children = 1) {
    HostOptions options;
    options.children = children;
    if (interval > 0) options.environment["REQUEST_INTERVAL"] = std::to_string(interval);
    ASSERT_TRUE(startHost(options));
    segment_ = attachRegistered();
    ASSERT_NE(segment_.address, nullptr);
    auto config = std::make_unique<ConfigInfo>();
    config->flushInterval = 60;
    addSite(*config, "alpha", {"www.alpha"});
    addSite(*config, "beta");
    addSite(*config, "shop.example");
    addCategory(*config, 2, {"/shop/*"});
    addCategory(*config, 2, {"*.gif"});
    addCategory(*config, 2, {"/admin*", "/manage/*"});
    addCategory(*config, 2, {"*cart*"});
    addCategory(*config, 2, {"/"});  // would match a bare "/" if it were matched
    publish(segment_, *config);
    // Each child refreshes its copy at its first flush: prime until every
    // child has flushed at least once.
    // A child forked late on a loaded machine takes its first connection
    // late, so priming is bounded by time, not by a count of requests.
    std::map<int, int> served;
    int flushed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; flushed < children && std::chrono::steady_clock::now() < deadline; ++i) {
      HttpResult response = get(port_, "/prime", "");
      ASSERT_EQ(response.status, 200);
      ++primeRequests_;
      if (++served[response.servedBy] == (interval > 0 ? interval : 5)) ++flushed;
      if (i >= 100 && flushed < children) usleep(2000);  // let a late child reach its accept
    }
    ASSERT_EQ(flushed, children);
    // A flush's refresh skips a copy while the child's monitor thread is making one (of the block
    // before the publication, if it started first); the monitor takes the publication within a
    // second either way.
    usleep(1500 * 1000);
  }

  ResultStruct snapshot() const { return *segment_.bucket(); }

  SegmentView segment_;
  int primeRequests_ = 0;
};

struct CountCase {
  const char* name;
  std::string target;
  std::string host;             // no Host header when empty
  int site;                     // expected site, -1 none
  std::vector<int> categories;  // expected categories of that site
  int32_t bytes;                // the length the module should count
  int statusClass;              // 3, 4, 5, or 0 for none counted
  double minTime;               // least response time added to the categories; 0: none
};

constexpr double kDelayed = 0.025;  // the host waited 30 ms before answering

bool contains(const std::vector<int>& values, int value) {
  for (int v : values) {
    if (v == value) return true;
  }
  return false;
}

void expectBlockDelta(const CounterBlock& before, const CounterBlock& after, bool counted,
                      const CountCase& c, const std::string& where) {
  SCOPED_TRACE(where);
  int one = counted ? 1 : 0;
  EXPECT_EQ(after.connections - before.connections, one);
  EXPECT_EQ(after.requests - before.requests, one);
  EXPECT_EQ(after.bytesSent - before.bytesSent, counted ? c.bytes : 0);
  EXPECT_EQ(after.status3xx - before.status3xx, counted && c.statusClass == 3 ? 1 : 0);
  EXPECT_EQ(after.status4xx - before.status4xx, counted && c.statusClass == 4 ? 1 : 0);
  EXPECT_EQ(after.status5xx - before.status5xx, counted && c.statusClass == 5 ? 1 : 0);
  EXPECT_EQ(after.errors - before.errors,
            counted && (c.statusClass == 4 || c.statusClass == 5) ? 1 : 0);
  EXPECT_EQ(after.activeConnections, before.activeConnections);  // up and down again
  EXPECT_EQ(after.bytesReceived, before.bytesReceived);
}

TEST_F(ModuleCountsTest, EachRequestCountsInGlobalSiteAndCategoryBlocks) {
  startMeasured(1);
  const std::vector<CountCase> cases = {
      {"200 with Content-Length",
       "/shop/cart?body=1500&delay=30",
       "shop.example",
       2,
       {0, 3},
       1500,
       0,
       kDelayed},
      {"no Host after a site match", "/shop/cart", "", -1, {}, 3, 0, 0},
      {"404 counts errors, no time",
       "/shop/cart?status=404&delay=30",
       "SHOP.example",
       2,
       {0, 3},
       3,
       4,
       0},
      {"bare slash after categories", "/", "shop.example", 2, {}, 3, 0, 0},
      {"Vo-Status 503 over 200",
       "/shop/x.gif?vo=503&delay=30",
       "shop.example",
       2,
       {0},
       3,
       5,
       0},  // the query is part of the URI, so "*.gif" does not match
      {"suffix pattern", "/img/a.gif", "shop.example", 2, {1}, 3, 0, 1e-6},
      {"Vo-Status path form", "/vo/404", "shop.example", 2, {}, 3, 4, 0},
      {"Vo-Status 0 keeps 302",
       "/manage/x?vo=0&status=302&delay=30",
       "shop.example",
       2,
       {2},
       3,
       3,
       kDelayed},
      {"empty Vo-Status keeps 404", "/admin?vo=&status=404", "shop.example", 2, {2}, 3, 4, 0},
      {"Vo-Status not a number", "/admin?vo=abc&delay=30", "shop.example", 2, {2}, 3, 0, kDelayed},
      {"length from bytes sent",
       "/shop/a?length=none&body=700&delay=30",
       "shop.example",
       2,
       {0},
       700,
       0,
       kDelayed},
      {"length computed by the server",
       "/shop/a?length=computed&body=900&delay=30",
       "shop.example",
       2,
       {0},
       900,
       0,
       kDelayed},
      {"header before bytes sent",
       "/shop/a?body=100&announce=1500&delay=30",
       "shop.example",
       2,
       {0},
       1500,
       0,
       kDelayed},
      {"header 0: bytes sent",
       "/shop/a?body=700&announce=0&clength=900&delay=30",
       "shop.example",
       2,
       {0},
       700,
       0,
       kDelayed},
      {"negative header: bytes sent",
       "/shop/a?body=700&announce=-5&delay=30",
       "shop.example",
       2,
       {0},
       700,
       0,
       kDelayed},
      {"bytes sent before clength",
       "/shop/a?length=none&body=700&clength=900&delay=30",
       "shop.example",
       2,
       {0},
       700,
       0,
       kDelayed},
      {"HEAD: the header's length",
       "HEAD /shop/a?body=1200&delay=30",
       "shop.example",
       2,
       {0},
       1200,
       0,
       kDelayed},
      {"negative clength counts 0",
       "/shop/a?length=computed&clength=-4&delay=30",
       "shop.example",
       2,
       {0},
       0,
       0,
       kDelayed},
      {"5xx status", "/status/503", "beta", 1, {}, 3, 5, 0},
      {"alias with default port", "/x", "www.alpha:80", 0, {}, 3, 0, 0},
      {"site name with :443", "/x", "beta:443", 1, {}, 3, 0, 0},
      {"unknown host", "/shop/cart", "gamma", -1, {}, 3, 0, 0},
      {"empty body", "/shop/?body=0&delay=30", "shop.example", 2, {0}, 0, 0, kDelayed},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResultStruct before = snapshot();
    HttpResult response = c.target.rfind("HEAD ", 0) == 0 ? head(port_, c.target.substr(5), c.host)
                                                          : get(port_, c.target, c.host);
    ASSERT_GT(response.status, 0);
    ResultStruct after = snapshot();

    expectBlockDelta(before.globalCounters, after.globalCounters, true, c, "global");
    EXPECT_EQ(after.globalUpdated, 1);
    for (int s = 0; s < kMaxSites; ++s) {
      expectBlockDelta(before.siteCounters[s], after.siteCounters[s], s == c.site, c,
                       "site " + std::to_string(s));
      for (int k = 0; k < kMaxCategories; ++k) {
        SCOPED_TRACE("site " + std::to_string(s) + " category " + std::to_string(k));
        const CategoryBlock& b = before.categoryCounters[s][k];
        const CategoryBlock& a = after.categoryCounters[s][k];
        bool counted = s == c.site && contains(c.categories, k);
        EXPECT_EQ(a.requests - b.requests, counted ? 1 : 0);
        EXPECT_EQ(a.bytesSent - b.bytesSent, counted ? c.bytes : 0);
        EXPECT_EQ(a.errors - b.errors,
                  counted && (c.statusClass == 4 || c.statusClass == 5) ? 1 : 0);
        EXPECT_EQ(a.pending, b.pending);
        EXPECT_EQ(a.aborted, b.aborted);
        double added = a.responseTime - b.responseTime;
        if (counted && c.minTime > 0) {
          EXPECT_GE(added, c.minTime);
          EXPECT_LT(added, 10.0);
        } else {
          EXPECT_EQ(added, 0.0);
        }
      }
    }
    if (c.site >= 0) {
      EXPECT_EQ(after.siteUpdated, 1);
    }
    if (!c.categories.empty()) {
      EXPECT_EQ(after.categoryUpdated, 1);
    }
  }
}

TEST_F(ModuleCountsTest, FlushesAtEveryFifthLoggedRequest) {
  HostOptions options;  // REQUEST_INTERVAL unset: every fifth
  ASSERT_TRUE(startHost(options));
  SegmentView segment = attachRegistered();
  ASSERT_NE(segment.address, nullptr);
  const ResultStruct& bucket = *segment.bucket();
  const int expectedAfter[] = {0, 0, 0, 0, 5, 5, 5, 5, 5, 10, 10};
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    ASSERT_EQ(get(port_, "/page?body=10", "").status, 200);
    EXPECT_EQ(bucket.globalCounters.requests, expectedAfter[i]);
    EXPECT_EQ(bucket.globalCounters.connections, expectedAfter[i]);
    EXPECT_EQ(bucket.globalCounters.bytesSent, expectedAfter[i] * 10);
    EXPECT_EQ(bucket.globalUpdated, expectedAfter[i] > 0 ? 1 : 0);
  }
}

// Between the fifth-request flushes an idle child's counts still arrive, within the flush
// interval the agent published after the child started.
TEST_F(ModuleCountsTest, AnIdleChildsCountsArriveWithinTheFlushInterval) {
  HostOptions options;  // REQUEST_INTERVAL unset: every fifth
  ASSERT_TRUE(startHost(options));
  SegmentView segment = attachRegistered();
  ASSERT_NE(segment.address, nullptr);
  ConfigInfo config{};
  config.flushInterval = 1;
  publish(segment, config);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(port_, "/page?body=10", "").status, 200);
  const ResultStruct& bucket = *segment.bucket();
  bool arrived = false;
  for (int wait = 0; wait < 100 && !arrived; ++wait) {
    arrived = __atomic_load_n(&bucket.globalCounters.requests, __ATOMIC_ACQUIRE) == 3;
    if (!arrived) usleep(50 * 1000);
  }
  EXPECT_TRUE(arrived) << bucket.globalCounters.requests;
  EXPECT_EQ(bucket.globalCounters.bytesSent, 30);
  EXPECT_EQ(stopHost(), 0);
}

TEST_F(ModuleCountsTest, ChildrenShareTheOneBucket) {
  startMeasured(1, 3);
  // Every child has flushed into the bucket while priming.
  ResultStruct before = snapshot();
  EXPECT_EQ(before.globalCounters.requests, primeRequests_);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(get(port_, "/shop/cart", "shop.example").status, 200);
  ResultStruct after = snapshot();
  EXPECT_EQ(after.globalCounters.requests - before.globalCounters.requests, 30);
  EXPECT_EQ(after.siteCounters[2].requests - before.siteCounters[2].requests, 30);
  EXPECT_EQ(after.categoryCounters[2][3].requests - before.categoryCounters[2][3].requests, 30);
  EXPECT_EQ(stopHost(), 0);
}

// A request line the server cannot parse is logged without the post-read
// hook: it counts its status, but no site of an earlier request and no
// second close of an open connection.
TEST_F(ModuleCountsTest, RequestLoggedWithoutPostReadTouchesNoSite) {
  startMeasured(1);
  ASSERT_EQ(get(port_, "/x", "beta").status, 200);
  ResultStruct before = snapshot();
  HttpResult response = sendRaw(port_, "NONSENSE\r\n\r\n");
  EXPECT_EQ(response.status, 400);
  ResultStruct after = snapshot();
  EXPECT_EQ(after.globalCounters.status4xx - before.globalCounters.status4xx, 1);
  EXPECT_EQ(after.globalCounters.errors - before.globalCounters.errors, 1);
  EXPECT_EQ(after.globalCounters.requests, before.globalCounters.requests);
  EXPECT_EQ(after.globalCounters.activeConnections, before.globalCounters.activeConnections);
  EXPECT_EQ(after.siteCounters[1].status4xx, before.siteCounters[1].status4xx);
  EXPECT_EQ(after.siteCounters[1].activeConnections, before.siteCounters[1].activeConnections);
  // The next request counts normally again.
  ASSERT_EQ(get(port_, "/x", "beta").status, 200);
  EXPECT_EQ(snapshot().siteCounters[1].requests - after.siteCounters[1].requests, 1);
}

}  // namespace
}  // namespace vostrel::testing
