// worker_flush_test.cc -- when a worker's counts reach the segment, with the shim preloaded into
// our test server: once at every way a worker can end, within the flush interval while it idles,
// and with a configuration published after the server started.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/layout/records.h"
#include "tests/common/config_builder.h"
#include "tests/shim/preloaded_server.h"
#include "tests/support/loopback_client.h"

namespace vostrel::testing {

void PrintTo(const ServerVariant& variant, std::ostream* out) { *out << variant.name; }

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts arrive only by the flushes under test: no flush at writes.
constexpr int kNoWriteFlush = 1000000;

struct Traffic {
  int connections = 0;
  int requests = 0;
};

// `connections` keep-alive connections of `perConnection` requests each, all answered.
Traffic drive(PreloadedServer& server, int connections, int perConnection,
              const std::string& host = "nowhere") {
  Traffic done;
  for (int c = 0; c < connections; ++c) {
    LoopbackConnection connection;
    if (!connection.open(server.httpPort())) break;
    ++done.connections;
    for (int r = 0; r < perConnection; ++r) {
      HttpResponse response;
      if (!connection.exchange(getRequest("/status/200", host), &response)) break;
      ++done.requests;
    }
  }
  return done;
}

// One site "alpha" with one category "*", flushed every second.
ConfigInfo& alphaEverySecond() {
  static ConfigInfo* config = [] {
    auto built = emptyConfig();
    int alpha = addSite(*built, "alpha");
    addCategory(*built, alpha, {"*"});
    built->flushInterval = 1;
    return built.release();
  }();
  return *config;
}

struct ExitCase {
  const char* name;
  ServerVariant variant;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class WorkerExitTest : public ::testing::TestWithParam<ExitCase> {};

// Whatever a worker counted since its last flush arrives once, however it ends; a vfork child or
// a forked child that never measured adds nothing of its parent's.
TEST_P(WorkerExitTest, EveryWayOfEndingAddsTheLastCountsOnce) {
  PreloadedServer server(GetParam().variant);
  ASSERT_TRUE(server.start()) << server.adapterLog();
  Traffic traffic = drive(server, 6, 7);
  ASSERT_EQ(traffic.requests, 42);
  // Nothing was published: the interval is the built-in one, so nothing is flushed before the
  // stop (the workers' exit flushes carry everything).
  EXPECT_EQ(server.segment().sum().globalCounters.requests, 0);
  ASSERT_EQ(server.stop(), 0) << server.adapterLog();
  ResultStruct counts = server.segment().sum();
  EXPECT_EQ(counts.globalCounters.requests, traffic.requests) << server.adapterLog();
  EXPECT_EQ(counts.globalCounters.connections, traffic.connections) << server.adapterLog();
}

ServerVariant withExit(ServerVariant variant, const char* exitMode) {
  variant.exitMode = exitMode;
  variant.requestInterval = kNoWriteFlush;
  return variant;
}

const ServerVariant kPrefork{"prefork", "libapache2_vo_hx.so", 0, "read", 2, 1};
const ServerVariant kWorker{"worker", "libapache2_vo_hx.so", 3, "read", 2, 4};
const ServerVariant kIplanet{"iplanet6", "libnes_vo_hx.so", 2, "read", 2, 4};

INSTANTIATE_TEST_SUITE_P(Ends, WorkerExitTest,
                         ::testing::Values(ExitCase{"prefork_exit", withExit(kPrefork, "exit")},
                                           ExitCase{"prefork__exit", withExit(kPrefork, "_exit")},
                                           ExitCase{"prefork__Exit", withExit(kPrefork, "_Exit")},
                                           ExitCase{"prefork_vfork", withExit(kPrefork, "vfork")},
                                           ExitCase{"prefork_fork", withExit(kPrefork, "fork")},
                                           ExitCase{"worker_exit", withExit(kWorker, "exit")},
                                           ExitCase{"worker__exit", withExit(kWorker, "_exit")},
                                           ExitCase{"worker__Exit", withExit(kWorker, "_Exit")},
                                           ExitCase{"worker_vfork", withExit(kWorker, "vfork")},
                                           ExitCase{"worker_fork", withExit(kWorker, "fork")},
                                           ExitCase{"iplanet6__exit", withExit(kIplanet, "_exit")}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return std::string(info.param.name);
                         });

class FreshCountsTest : public ::testing::TestWithParam<ServerVariant> {};

// An idle worker's counts reach the segment within the flush interval (plus the tick), with no
// further write and no exit: one-slot workers included.
TEST_P(FreshCountsTest, AnIdleWorkersCountsArriveWithinTheInterval) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  server.segment().publishConfig(alphaEverySecond());
  Traffic traffic = drive(server, 4, 3, "alpha");
  ASSERT_EQ(traffic.requests, 12);
  EXPECT_TRUE(
      waitFor([&] { return server.segment().sum().globalCounters.requests == 12; }, seconds(10)))
      << "got " << server.segment().sum().globalCounters.requests << "\n"
      << server.adapterLog();
  EXPECT_EQ(server.segment().sum().globalCounters.connections, 4);
  EXPECT_EQ(server.stop(), 0);
}

// A server started before the agent: the publication is taken within about a second by workers
// that already serve, not after the built-in 60-second interval.
TEST_P(FreshCountsTest, APublicationAfterTheFirstConnectionsIsTakenAtOnce) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  // Every worker thread busy at once, so every worker has measured before the publication.
  const ServerVariant& variant = server.variant();
  std::vector<std::thread> clients;
  for (int i = 0; i < variant.workers * variant.threads; ++i) {
    clients.emplace_back([&] { drive(server, 1, 2); });
  }
  for (std::thread& client : clients) client.join();
  server.segment().publishConfig(alphaEverySecond());
  std::this_thread::sleep_for(milliseconds(2500));
  Traffic traffic = drive(server, 3, 2, "alpha");
  ASSERT_EQ(traffic.requests, 6);
  EXPECT_TRUE(
      waitFor([&] { return server.segment().sum().siteCounters[0].requests == 6; }, seconds(10)))
      << "site requests " << server.segment().sum().siteCounters[0].requests << "\n"
      << server.adapterLog();
  EXPECT_EQ(server.stop(), 0);
}

// A one-slot worker whose own write flush takes a publication before the monitor's tick: the
// monitor still flushes at the published interval, not the built-in 60 s, so counts that no
// later write flushes arrive within about a second.
TEST(PublishedIntervalTest, TheMonitorFollowsAPublicationTheServingThreadTookFirst) {
  ServerVariant variant{"prefork", "libapache2_vo_hx.so", 0, "read", 1, 1};
  variant.requestInterval = 3;
  PreloadedServer server(variant);
  ASSERT_TRUE(server.start()) << server.adapterLog();
  ASSERT_EQ(drive(server, 1, 1).requests, 1);
  // Published, then taken at once by the third write's flush (within milliseconds; the monitor
  // looks once a second).
  server.segment().publishConfig(alphaEverySecond());
  ASSERT_EQ(drive(server, 1, 2, "alpha").requests, 2);
  // Two more that no write flushes: only the monitor can bring them.
  ASSERT_EQ(drive(server, 1, 2, "alpha").requests, 2);
  EXPECT_TRUE(
      waitFor([&] { return server.segment().sum().globalCounters.requests == 5; }, seconds(10)))
      << "got " << server.segment().sum().globalCounters.requests << "\n"
      << server.adapterLog();
  EXPECT_EQ(server.stop(), 0);
}

ServerVariant fresh(ServerVariant variant) {
  variant.requestInterval = kNoWriteFlush;
  return variant;
}

INSTANTIATE_TEST_SUITE_P(Models, FreshCountsTest,
                         ::testing::Values(fresh(kPrefork), fresh(kWorker), fresh(kIplanet)),
                         [](const ::testing::TestParamInfo<ServerVariant>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vostrel::testing
