// agent_real_shim_test.cc -- the agent against segments made by the real shim
// inside the project's test server, started with `vostrel run`: publication,
// traffic, consumption, totals equal to what the clients did, a restarted
// server that gets the configuration again, a withdrawn server that leaves
// /metrics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/config/config_file.h"
#include "tests/agent/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kConfig = R"(flush_interval: 1
sites:
  - name: www.example.com
    aliases: [example.com]
    categories:
      - name: images
        patterns: ["/img/*", "*.png"]
      - name: errors
        patterns: ["/status/4*"]
)";

struct Variant {
  const char* name;
  const char* family;  // vostrel run --family
  int type;            // vostrel_test_server --type
  std::vector<std::string> runOptions;
  int workers;
};

// The family the agent names: the variant's name with dashes ("apache2-prefork", "iplanet6").
std::string familyOf(const Variant& v) {
  std::string family = v.name;
  for (char& c : family) c = c == '_' ? '-' : c;
  return family;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What the agent's /api/v1/stats says about one server, or null.
json serverStats(int port, pid_t pid) {
  auto body = httpGet(port, "/api/v1/stats?server=" + std::to_string(pid));
  if (!body) return nullptr;
  json j = json::parse(*body);
  return j["servers"].empty() ? json(nullptr) : j["servers"][0];
}

int64_t at(const json& j, std::initializer_list<const char*> path) {
  const json* node = &j;
  for (const char* key : path) {
    if (!node->contains(key)) return -1;
    node = &(*node)[key];
  }
  return node->get<int64_t>();
}

struct Traffic {
  int64_t requests = 0, clientSent = 0, clientReceived = 0, errors = 0;
};

class RealShimTest : public ::testing::TestWithParam<Variant> {
 protected:
  RealShimTest() {
    root = dir.path() + "/server";
    mkdir(root.c_str(), 0755);
    for (const char* sub : {"/logs", "/conf", "/config"}) mkdir((root + sub).c_str(), 0755);
    httpPort = freeLoopbackPort();
    do {
      sslPort = freeLoopbackPort();
    } while (sslPort == httpPort);
    const Variant& v = GetParam();
    const std::string http = std::to_string(httpPort), ssl = std::to_string(sslPort);
    if (v.type == 0 || v.type == 3) {
      writeFile(root + "/conf/httpd.conf", "Listen 127.0.0.1:" + http +
                                               "\nListen 127.0.0.1:" + ssl +
                                               "\nMaxClients 8\n<VirtualHost 127.0.0.1:" + ssl +
                                               ">\nSSLEngine on\n</VirtualHost>\n");
    } else if (v.type == 1) {
      writeFile(root + "/config/magnus.conf", "MaxProcs 1\nAddress 127.0.0.1\nPort " + http + "\n");
    } else {
      writeFile(root + "/config/magnus.conf", "MaxProcs 4\n");
      writeFile(root + "/config/server.xml", "<server/>\n");
    }
  }

  ~RealShimTest() override { removeLeftoverSegments(dir.config()); }

  // `vostrel run ... -- vostrel_test_server ...`; the shim is found beside
  // the binary in the build tree.
  bool startServer(ChildProcess& process) {
    const Variant& v = GetParam();
    std::vector<std::string> argv = {VOSTREL_BINARY, "run", "--family", v.family, "--root", root};
    argv.insert(argv.end(), v.runOptions.begin(), v.runOptions.end());
    if (v.type == 2) {
      argv.insert(argv.end(), {"--endpoint", "web#127.0.0.1:" + std::to_string(httpPort),
                               "--endpoint", "on#127.0.0.1:" + std::to_string(sslPort)});
    }
    argv.insert(argv.end(),
                {"--", VOSTREL_TEST_SERVER, "--type", std::to_string(v.type), "--root", root,
                 "--http", std::to_string(httpPort), "--ssl", std::to_string(sslPort), "--workers",
                 std::to_string(v.workers), "--threads", "4"});
    // In an instrumented build the preloaded shim comes before the server's
    // own sanitizer runtime; the runtime is the server's all the same. No wait: the server
    // keeps the pid started here, by which the agent is asked about it.
    return process.start(argv, {"VOSTREL_AGENT_DIR=" + dir.path(), "VOSTREL_RUN_WAIT=0",
                                "REQUEST_INTERVAL=1", "NUM_SEMAPHORES=2", "SSL_FACTOR=on",
                                "ASAN_OPTIONS=verify_asan_link_order=0"}) &&
           process.waitForLine("ready", seconds(15));
  }

  // Requests for no site until every worker answered one after the server
  // carried the configuration, and the agent consumed them all.
  void warmUp(AgentProcess& agent, pid_t pid) {
    ASSERT_TRUE(eventually([&] {
      json s = serverStats(agent.port(), pid);
      return s.is_object() && s["carries_config"] == true;
    })) << agent.log();
    std::set<std::string> workers;
    for (int i = 0; i < 200 && static_cast<int>(workers.size()) < GetParam().workers; ++i) {
      workers.insert(exchange("warmup", "/warm").header("X-Worker-Pid"));
    }
    // Threaded servers take the block at their next monitor cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    nudgeUntil(agent, pid, [&](const json& s) {
      return at(s, {"totals", "requests"}) == traffic.requests;
    });
  }

  HttpResponse exchange(const std::string& host, const std::string& path) {
    LoopbackConnection connection;
    HttpResponse response;
    EXPECT_TRUE(connection.open(httpPort));
    EXPECT_TRUE(connection.exchange(getRequest(path, host), &response));
    connection.close();
    traffic.requests += 1;
    traffic.clientSent += static_cast<int64_t>(connection.bytesSent());
    traffic.clientReceived += static_cast<int64_t>(connection.bytesReceived());
    if (response.status >= 400) traffic.errors += 1;
    return response;
  }

  // One-connection workers flush at their writes and skip a flush while the
  // agent holds the bucket: unmatched requests bring such counts in.
  void nudgeUntil(AgentProcess& agent, pid_t pid, const std::function<bool(const json&)>& done) {
    bool reached = eventually(
        [&] {
          json s = serverStats(agent.port(), pid);
          if (s.is_object() && done(s)) return true;
          if (GetParam().type == 0) exchange("nudge", "/status/200");
          return false;
        },
        std::chrono::milliseconds(20000));
    ASSERT_TRUE(reached) << serverStats(agent.port(), pid).dump(2) << "\n" << agent.log();
  }

  TempAgentDir dir;
  std::string root;
  int httpPort = 0, sslPort = 0;
  Traffic traffic;
};

TEST_P(RealShimTest, TotalsEqualTheTraffic) {
  std::string config = dir.write("vostrel.yaml", kConfig);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.3"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ChildProcess server;
  ASSERT_TRUE(startServer(server)) << agent.log();
  warmUp(agent, server.pid());
  const json before = serverStats(agent.port(), server.pid());
  const Traffic baseline = traffic;

  for (int i = 0; i < 5; ++i) exchange("www.example.com", "/img/" + std::to_string(i) + ".png");
  for (int i = 0; i < 3; ++i) exchange("example.com", "/page");
  for (int i = 0; i < 2; ++i) exchange("www.example.com", "/status/404");
  exchange("other.example", "/status/500");

  nudgeUntil(agent, server.pid(), [&](const json& s) {
    return at(s, {"totals", "requests"}) == traffic.requests &&
           at(s, {"totals", "received_bytes"}) == traffic.clientSent &&
           at(s, {"totals", "sent_bytes"}) == traffic.clientReceived;
  });
  json now = serverStats(agent.port(), server.pid());
  EXPECT_EQ(at(now, {"totals", "errors"}) - at(before, {"totals", "errors"}),
            traffic.errors - baseline.errors);
  EXPECT_EQ(at(now, {"totals", "status_4xx"}) - at(before, {"totals", "status_4xx"}), 2);
  EXPECT_EQ(at(now, {"totals", "status_5xx"}) - at(before, {"totals", "status_5xx"}), 1);
  ASSERT_EQ(now["sites"].size(), 1u) << now.dump(2);
  const json& site = now["sites"][0];
  EXPECT_EQ(site["site"], "www.example.com");
  EXPECT_EQ(at(site, {"totals", "requests"}), 10);
  EXPECT_EQ(at(site, {"totals", "errors"}), 2);
  ASSERT_EQ(site["categories"].size(), 2u);
  EXPECT_EQ(site["categories"][0]["category"], "images");
  EXPECT_EQ(at(site["categories"][0], {"totals", "requests"}), 5);
  EXPECT_EQ(at(site["categories"][0], {"totals", "answered_requests"}), 5);
  EXPECT_GT(site["categories"][0]["totals"]["response_time_seconds"].get<double>(), 0);
  EXPECT_EQ(at(site["categories"][1], {"totals", "requests"}), 2);
  EXPECT_EQ(at(site["categories"][1], {"totals", "errors"}), 2);

  // Named by the family `vostrel run` recorded and the first endpoint; the pid is in the info.
  const std::string family = familyOf(GetParam());
  EXPECT_EQ(now["family"], family);
  EXPECT_EQ(now["root"], root.back() == '/' ? root : root + "/");
  const std::string name = now["server"].get<std::string>();
  EXPECT_EQ(name.rfind(family + ":", 0), 0u) << name;
  auto metrics = httpGet(agent.port(), "/metrics");
  ASSERT_TRUE(metrics);
  const std::string host = "host=\"" + agent::hostLabel("") + "\",";
  EXPECT_NE(metrics->find("vostrel_server_requests_total{" + host + "server=\"" + name + "\"} " +
                          std::to_string(traffic.requests) + "\n"),
            std::string::npos)
      << *metrics;
  EXPECT_NE(metrics->find("vostrel_server_info{" + host + "server=\"" + name + "\",family=\"" +
                          family + "\",pid=\"" + std::to_string(server.pid()) + "\""),
            std::string::npos)
      << *metrics;
  EXPECT_EQ(exitCodeOf(server.stop(SIGTERM, seconds(15))), 0);
}

TEST_P(RealShimTest, ARestartedServerIsConfiguredAndTheOldOneLeaves) {
  std::string config = dir.write("vostrel.yaml", kConfig);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.3"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  pid_t firstPid = 0;
  std::string firstNameSeen;
  {
    ChildProcess first;
    ASSERT_TRUE(startServer(first));
    firstPid = first.pid();
    warmUp(agent, firstPid);
    firstNameSeen = serverStats(agent.port(), firstPid)["server"].get<std::string>();
    EXPECT_EQ(exitCodeOf(first.stop(SIGTERM, seconds(15))), 0);
  }
  ChildProcess second;
  ASSERT_TRUE(startServer(second));
  ASSERT_NE(second.pid(), firstPid);
  const std::string firstName = firstNameSeen;
  // The traffic is not reset: the second run continues the first one's totals, its final
  // reading included, so the totals are every request of both.
  warmUp(agent, second.pid());
  const int64_t siteBefore = [&] {
    json s = serverStats(agent.port(), second.pid());
    return s["sites"].empty() ? 0 : at(s["sites"][0], {"totals", "requests"});
  }();
  for (int i = 0; i < 4; ++i) exchange("www.example.com", "/img/a.png");
  nudgeUntil(agent, second.pid(), [&](const json& s) {
    return !s["sites"].empty() && at(s["sites"][0], {"totals", "requests"}) == siteBefore + 4;
  });
  // The restarted server continues the first one's series under the same name.
  EXPECT_EQ(serverStats(agent.port(), second.pid())["server"], firstName);
  // The first server's parent removed its segment: its process is gone from /metrics
  // (a daemonizing server's leftovers go at the next start-up instead).
  EXPECT_TRUE(eventually([&] {
    auto m = httpGet(agent.port(), "/metrics");
    return m && m->find("pid=\"" + std::to_string(firstPid) + "\"") == std::string::npos &&
           m->find("vostrel_up{host=\"" + agent::hostLabel("") + "\",server=\"" + firstName +
                   "\"} 1") != std::string::npos;
  })) << agent.log();
  EXPECT_EQ(exitCodeOf(second.stop(SIGTERM, seconds(15))), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealShimTest,
    ::testing::Values(Variant{"apache2_prefork", "apache2", 0, {"--mpm", "prefork"}, 2},
                      Variant{"apache2_worker", "apache2", 3, {"--mpm", "worker"}, 2},
                      Variant{"netscape", "netscape", 1, {}, 1},
                      Variant{"iplanet6", "netscape", 2, {}, 2}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

}  // namespace
}  // namespace vostrel::testing
