// preloaded_server_test.cc -- the shim libraries preloaded into our test server in every process
// model, driven with real loopback traffic; the counts published in the real segment must equal
// what the clients did, globally, per site and per category.
#include "tests/shim/preloaded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/layout/records.h"
#include "shim/real_calls.h"
#include "shim/tls_calls.h"
#include "tests/common/config_builder.h"
#include "tests/support/loopback_client.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

}  // namespace

void PrintTo(const ServerVariant& variant, std::ostream* out) { *out << variant.name; }

namespace {

// Sites and categories the test publishes as the agent would.
//   site 0 "alpha": 0 "/status/*", 1 "*"      site 1 "beta": 0 "/file/*", 1 "/writev/*"
ConfigInfo& publishedConfig() {
  static ConfigInfo* config = [] {
    auto built = emptyConfig();
    int alpha = addSite(*built, "alpha", {"www.alpha"});
    addCategory(*built, alpha, {"/status/*"});
    addCategory(*built, alpha, {"*"});
    int beta = addSite(*built, "beta");
    addCategory(*built, beta, {"/file/*"});
    addCategory(*built, beta, {"/writev/*"});
    built->flushInterval = 1;
    return built.release();
  }();
  return *config;
}

int siteOf(const std::string& host) {
  if (host == "alpha" || host == "www.alpha" || host == "alpha:80") return 0;
  if (host == "beta") return 1;
  return -1;
}

std::vector<int> categoriesOf(int site, const std::string& path) {
  std::vector<int> result;
  if (site == 0) {
    if (path.rfind("/status/", 0) == 0) result.push_back(0);
    result.push_back(1);
  } else if (site == 1) {
    if (path.rfind("/file/", 0) == 0) result.push_back(0);
    if (path.rfind("/writev/", 0) == 0) result.push_back(1);
  }
  return result;
}

int statusClassOf(const std::string& path) {
  for (const char* prefix : {"/status/", "/vo/", "/send/", "/split/"}) {
    if (path.rfind(prefix, 0) == 0) return std::atoi(path.c_str() + std::strlen(prefix)) / 100;
  }
  return 2;
}

// The counts the traffic should produce (levels excluded: the agent's handshake owns them).
struct Expected {
  ResultStruct counts{};
  std::set<std::pair<int, int>> timedCategories;
};

void addStatus(CounterBlock& block, int statusClass) {
  if (statusClass == 3) block.status3xx++;
  if (statusClass == 4) block.status4xx++;
  if (statusClass == 5) block.status5xx++;
  if (statusClass == 4 || statusClass == 5) block.errors++;
}

// One client connection that keeps its expectations as it goes.
class Visit {
 public:
  Visit(PreloadedServer& server, Expected& expected, bool ssl)
      : expected_(expected), ssl_(ssl), measured_(!ssl || server.sslMeasured()) {
    EXPECT_TRUE(connection_.open(ssl ? server.sslPort() : server.httpPort()));
    if (measured_) expected_.counts.globalCounters.connections++;
  }

  // One request and its response; `pieces` > 1 sends the request head in two writes.
  void exchange(const std::string& host, const std::string& path, bool split = false) {
    std::string request = getRequest(path, host, "Accept: */*\r\n");
    HttpResponse response;
    if (split) {
      size_t cut = request.find("Accept");
      ASSERT_TRUE(connection_.send(request.substr(0, cut)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(connection_.exchange(request.substr(cut), &response));
    } else {
      ASSERT_TRUE(connection_.exchange(request, &response));
    }
    if (!measured_) return;
    CounterBlock& global = expected_.counts.globalCounters;
    int32_t in = static_cast<int32_t>(request.size());
    int32_t out = static_cast<int32_t>(response.wireBytes);
    global.bytesReceived += in;
    global.bytesSent += out;
    if (ssl_) return;  // encrypted as far as the shim knows: bytes only
    int statusClass = statusClassOf(path);
    global.requests++;
    addStatus(global, statusClass);
    int site = siteOf(host);
    if (site < 0) return;
    CounterBlock& block = expected_.counts.siteCounters[site];
    if (!siteSeen_) block.connections++;
    siteSeen_ = true;
    block.requests++;
    block.bytesReceived += in;
    block.bytesSent += out;
    addStatus(block, statusClass);
    for (int c : categoriesOf(site, path)) {
      CategoryBlock& category = expected_.counts.categoryCounters[site][c];
      category.requests++;
      category.bytesSent += out;
      if (statusClass == 4 || statusClass == 5) category.errors++;
      if (statusClass <= 3) expected_.timedCategories.insert({site, c});
    }
  }

  // A request head that never ends: the client gives up and closes before any response.
  void abandon(const std::string& host, const std::string& path) {
    std::string partial = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    ASSERT_TRUE(connection_.send(partial));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connection_.close();
    expectUnanswered(host, path, partial);
  }

  // A whole request that the server ends without answering it on the connection (/dup2/ and
  // /close_range/ write their response into what the number holds afterwards).
  void endedByServer(const std::string& host, const std::string& path) {
    std::string request = getRequest(path, host, "Accept: */*\r\n");
    const size_t before = connection_.bytesReceived();
    ASSERT_TRUE(connection_.send(request));
    EXPECT_TRUE(connection_.peerClosed()) << path;
    EXPECT_EQ(connection_.bytesReceived(), before) << path << ": nothing came back";
    connection_.close();
    expectUnanswered(host, path, request);
  }

  void close() { connection_.close(); }

 private:
  // A request read and its connection ended before any response.
  void expectUnanswered(const std::string& host, const std::string& path,
                        const std::string& partial) {
    CounterBlock& global = expected_.counts.globalCounters;
    global.bytesReceived += static_cast<int32_t>(partial.size());
    global.aborted++;
    if (ssl_) return;
    global.requests++;
    int site = siteOf(host);
    if (site < 0) return;
    CounterBlock& block = expected_.counts.siteCounters[site];
    if (!siteSeen_) block.connections++;
    block.requests++;
    block.aborted++;
    block.bytesReceived += static_cast<int32_t>(partial.size());
    for (int c : categoriesOf(site, path)) {
      expected_.counts.categoryCounters[site][c].requests++;
      expected_.counts.categoryCounters[site][c].aborted++;
    }
  }

  LoopbackConnection connection_;
  Expected& expected_;
  bool ssl_;
  bool measured_;
  bool siteSeen_ = false;
};

void expectBlock(const CounterBlock& actual, const CounterBlock& expected, const std::string& at) {
  EXPECT_EQ(actual.connections, expected.connections) << at;
  EXPECT_EQ(actual.requests, expected.requests) << at;
  EXPECT_EQ(actual.bytesSent, expected.bytesSent) << at;
  EXPECT_EQ(actual.bytesReceived, expected.bytesReceived) << at;
  EXPECT_EQ(actual.errors, expected.errors) << at;
  EXPECT_EQ(actual.aborted, expected.aborted) << at;
  EXPECT_EQ(actual.status3xx, expected.status3xx) << at;
  EXPECT_EQ(actual.status4xx, expected.status4xx) << at;
  EXPECT_EQ(actual.status5xx, expected.status5xx) << at;
}

bool sameCounts(const ResultStruct& actual, const ResultStruct& expected) {
  auto same = [](const CounterBlock& a, const CounterBlock& b) {
    return a.connections == b.connections && a.requests == b.requests &&
           a.bytesSent == b.bytesSent && a.bytesReceived == b.bytesReceived &&
           a.errors == b.errors && a.aborted == b.aborted && a.status3xx == b.status3xx &&
           a.status4xx == b.status4xx && a.status5xx == b.status5xx;
  };
  if (!same(actual.globalCounters, expected.globalCounters)) return false;
  for (int s = 0; s < 2; ++s) {
    if (!same(actual.siteCounters[s], expected.siteCounters[s])) return false;
    for (int c = 0; c < 2; ++c) {
      const CategoryBlock& a = actual.categoryCounters[s][c];
      const CategoryBlock& b = expected.categoryCounters[s][c];
      if (a.requests != b.requests || a.bytesSent != b.bytesSent || a.errors != b.errors ||
          a.aborted != b.aborted) {
        return false;
      }
    }
  }
  return true;
}

void expectCounts(const ResultStruct& actual, const Expected& expected) {
  expectBlock(actual.globalCounters, expected.counts.globalCounters, "global");
  for (int s = 0; s < kMaxSites; ++s) {
    expectBlock(actual.siteCounters[s], expected.counts.siteCounters[s],
                "site " + std::to_string(s));
    for (int c = 0; c < kMaxCategories; ++c) {
      const CategoryBlock& a = actual.categoryCounters[s][c];
      const CategoryBlock& e = expected.counts.categoryCounters[s][c];
      std::string at = "category " + std::to_string(s) + "/" + std::to_string(c);
      EXPECT_EQ(a.requests, e.requests) << at;
      EXPECT_EQ(a.bytesSent, e.bytesSent) << at;
      EXPECT_EQ(a.errors, e.errors) << at;
      EXPECT_EQ(a.aborted, e.aborted) << at;
      double responseTime = a.responseTime;  // a packed field: copied, never referenced
      if (expected.timedCategories.count({s, c}) == 1) {
        EXPECT_GT(responseTime, 0.0) << at;
      } else {
        EXPECT_EQ(responseTime, 0.0) << at;
      }
    }
  }
}

class PreloadedServerTest : public ::testing::TestWithParam<ServerVariant> {
 protected:
  // Publishes the configuration, then sends requests for no site until every worker has
  // answered one and its counts reached the segment: from then on every worker matches with
  // the published configuration. Each warm-up connection stays open until the end, so it keeps
  // its worker thread busy and the next one must reach another thread: after at most one
  // connection per thread every worker has answered, whatever the kernel's choice of acceptor.
  // Answers the baseline to subtract.
  ResultStruct warmUp(PreloadedServer& server) {
    server.segment().publishConfig(publishedConfig());
    std::set<std::string> workers;
    std::vector<std::unique_ptr<LoopbackConnection>> held;
    const int threads = server.variant().workers * server.variant().threads;
    int sent = 0;
    while (static_cast<int>(workers.size()) < server.variant().workers &&
           static_cast<int>(held.size()) < threads) {
      auto connection = std::make_unique<LoopbackConnection>();
      HttpResponse response;
      EXPECT_TRUE(connection->open(server.httpPort()));
      EXPECT_TRUE(connection->exchange(getRequest("/warm", "warmup"), &response));
      workers.insert(response.header("X-Worker-Pid"));
      held.push_back(std::move(connection));
      ++sent;
    }
    held.clear();
    EXPECT_EQ(static_cast<int>(workers.size()), server.variant().workers);
    EXPECT_TRUE(waitFor([&] { return server.segment().sum().globalCounters.requests == sent; },
                        seconds(10)))
        << "warm-up requests never reached the segment";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return server.segment().sum();
  }

  // Threaded servers flush every second: wait for the counts. One-slot workers flush the close
  // accounting only at their next write or at exit: stop the server first.
  ResultStruct finalCounts(PreloadedServer& server, const ResultStruct& baseline,
                           const Expected& expected) {
    if (server.variant().type != 0) {
      waitFor(
          [&] { return sameCounts(difference(server.segment().sum(), baseline), expected.counts); },
          seconds(15));
      EXPECT_EQ(server.stop(), 0);
    } else {
      EXPECT_EQ(server.stop(), 0);
    }
    return difference(server.segment().sum(), baseline);
  }
};

TEST_P(PreloadedServerTest, CountsEqualWhatTheClientsDid) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  ResultStruct baseline = warmUp(server);
  Expected expected;
  {
    Visit keepAlive(server, expected, false);
    for (const char* path : {"/status/200", "/status/404", "/status/302", "/vo/503", "/send/500",
                             "/lower", "/split/404", "/body/700"}) {
      keepAlive.exchange("alpha", path);
    }
    keepAlive.exchange("alpha", "/status/201", /*split=*/true);
  }
  {
    Visit files(server, expected, false);
    files.exchange("beta", "/file/5000");
    files.exchange("beta", "/writev/1200");
    files.exchange("beta", "/status/200");
  }
  {
    Visit unmatched(server, expected, false);
    unmatched.exchange("gamma", "/status/500");
    unmatched.exchange("alpha:8080", "/status/404");
  }
  {
    Visit aborting(server, expected, false);
    aborting.exchange("www.alpha", "/status/200");
    aborting.abandon("www.alpha", "/status/200");
  }
  {
    Visit replaced(server, expected, false);
    replaced.exchange("alpha", "/status/200");
    replaced.endedByServer("alpha", "/dup2/503");
  }
  {
    Visit rangeClosed(server, expected, false);
    rangeClosed.endedByServer("beta", "/close_range/404");
  }
  {
    Visit ssl(server, expected, true);
    ssl.exchange("alpha", "/status/200");
    ssl.exchange("alpha", "/file/3000");
  }
  ResultStruct counts = finalCounts(server, baseline, expected);
  expectCounts(counts, expected);
  std::string log = server.adapterLog();
  EXPECT_EQ(log.find("OOOOPS"), std::string::npos) << log;
  // One line per matched listen socket: 127.0.0.1 as stored (network order) read as an int.
  int32_t loopback = 0;
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  for (int port : {server.httpPort(), server.sslPort()}) {
    std::string line =
        "  Havrix enabled for " + std::to_string(loopback) + " " + std::to_string(port) + "\n\n";
    bool measured = port == server.httpPort() || server.sslMeasured();
    EXPECT_EQ(log.find(line) != std::string::npos, measured) << line << log;
  }
}

TEST_P(PreloadedServerTest, ConcurrentClientsLoseAndDoubleNothing) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  ResultStruct baseline = warmUp(server);
  constexpr int kClients = 12;
  constexpr int kRequests = 25;
  std::vector<Expected> perClient(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int connection = 0; connection < 5; ++connection) {
        Visit visit(server, perClient[i], false);
        for (int r = 0; r < kRequests / 5; ++r) {
          visit.exchange(i % 2 == 0 ? "alpha" : "beta",
                         r % 2 == 0 ? "/status/404" : "/writev/" + std::to_string(100 + i));
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  Expected expected;
  for (const Expected& one : perClient) {
    expected.counts = [&] {
      ResultStruct sum = expected.counts;
      const ResultStruct& add = one.counts;
      auto addBlock = [](CounterBlock& a, const CounterBlock& b) {
        a.connections += b.connections;
        a.requests += b.requests;
        a.bytesSent += b.bytesSent;
        a.bytesReceived += b.bytesReceived;
        a.errors += b.errors;
        a.aborted += b.aborted;
        a.status3xx += b.status3xx;
        a.status4xx += b.status4xx;
        a.status5xx += b.status5xx;
      };
      addBlock(sum.globalCounters, add.globalCounters);
      for (int s = 0; s < kMaxSites; ++s) {
        addBlock(sum.siteCounters[s], add.siteCounters[s]);
        for (int c = 0; c < kMaxCategories; ++c) {
          sum.categoryCounters[s][c].requests += add.categoryCounters[s][c].requests;
          sum.categoryCounters[s][c].bytesSent += add.categoryCounters[s][c].bytesSent;
          sum.categoryCounters[s][c].errors += add.categoryCounters[s][c].errors;
          sum.categoryCounters[s][c].aborted += add.categoryCounters[s][c].aborted;
        }
      }
      return sum;
    }();
    expected.timedCategories.insert(one.timedCategories.begin(), one.timedCategories.end());
  }
  ResultStruct counts = finalCounts(server, baseline, expected);
  expectCounts(counts, expected);
}

TEST_P(PreloadedServerTest, AConfigurationPublishedBeforeTheFirstConnectionAppliesToIt) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  server.segment().publishConfig(publishedConfig());
  ResultStruct baseline = server.segment().sum();
  Expected expected;
  {
    Visit first(server, expected, false);
    first.exchange("alpha", "/status/200");
  }
  expectCounts(finalCounts(server, baseline, expected), expected);
}

// A stop sent as soon as the server is ready reaches every process, even a worker forked a moment
// before that has not yet begun to serve (nor started the shim's monitor), and each ends cleanly.
TEST_P(PreloadedServerTest, AStopRightAfterTheStartEndsEveryProcess) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  EXPECT_EQ(server.stop(), 0) << server.adapterLog();
}

// Every shim library, every process model, every read entry point a server may use.
INSTANTIATE_TEST_SUITE_P(
    AllModels, PreloadedServerTest,
    ::testing::Values(ServerVariant{"apache13_prefork", "libapache_vo_hx.so", 0, "read", 2, 1},
                      ServerVariant{"apache2_prefork", "libapache2_vo_hx.so", 0, "recv", 2, 1},
                      ServerVariant{"apache2_worker", "libapache2_vo_hx.so", 3, "readv", 2, 4},
                      ServerVariant{"netscape", "libnes_vo_hx.so", 1, "recvfrom", 1, 6},
                      ServerVariant{"iplanet6", "libnes_vo_hx.so", 2, "read", 2, 4}),
    [](const ::testing::TestParamInfo<ServerVariant>& info) { return info.param.name; });

// The functions a library defines for the loader, without what an instrumented build adds.
std::set<std::string> exportedFunctions(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only " + library;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t space = text.rfind(' ');
    if (space == std::string::npos || space == 0) continue;
    std::string name = text.substr(space + 1);
    char type = text[space - 1];
    if (type == 'w' || type == 'v' || type == 'V' || type == 'W') continue;
    bool instrumentation = false;
    for (const char* prefix :
         {"__asan", "__odr_asan", "__ubsan", "__tsan", "__sanitizer", "__sancov"}) {
      instrumentation = instrumentation || name.rfind(prefix, 0) == 0;
    }
    if (!instrumentation) names.insert(name);
  }
  pclose(pipe);
  return names;
}

// A server loads the library ahead of libc: every name it defines stands in for libc's (or the
// TLS library's), so it must define exactly the hooks of the real-call table and the TLS hooks
// of the TLS table, each of them, and none of the TLS getters.
TEST(ShimLibraries, ExportExactlyTheHooksOfTheRealCallTable) {
  std::set<std::string> hooks = {
#define VOSTREL_HOOK_NAME(name, result, params, message) #name,
      VOSTREL_REAL_CALLS(VOSTREL_HOOK_NAME)
#undef VOSTREL_HOOK_NAME
  };
  ASSERT_GE(hooks.size(), 19u);
#define VOSTREL_TLS_HOOK_NAME(name, result, params, hooked) \
  if (hooked) hooks.insert(#name);
  VOSTREL_TLS_CALLS(VOSTREL_TLS_HOOK_NAME)
#undef VOSTREL_TLS_HOOK_NAME
  ASSERT_GE(hooks.size(), 29u);
  for (const char* library : {"libapache_vo_hx.so", "libapache2_vo_hx.so", "libnes_vo_hx.so"}) {
    EXPECT_EQ(exportedFunctions(std::string(VOSTREL_SHIM_DIR) + "/" + library), hooks) << library;
  }
}

}  // namespace
}  // namespace vostrel::testing
