// agent_restart_test.cc -- the real agent stopped and started again over the same agent
// directory: its saved totals continue for the same server process under its configured name
// and for a next run of that server, a refused file starts from zero, and the legacy names pass
// promtool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/config/config_file.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

// Runs a real agent twice over one temporary directory and compares the request totals it serves
// over HTTP. firstRun() leaves a saved file holding 5 server and 3 site requests. Each test then
// flushes 2 more requests, with the server and file untouched, the server replaced or the file
// spoiled, and starts a second agent on the same directory. The result tells whether the saved
// totals were taken up: 7 and 5 if so, 2 and 2 if not.
constexpr const char* kConfig = R"(flush_interval: 1
legacy_metrics: true
servers:
  - name: web1
    listen: "*:8080"
sites:
  - name: www.example.com
)";

// The server's request totals (server, first site) in /api/v1/stats, or -1.
std::pair<int64_t, int64_t> requests(const AgentProcess& agent) {
  // A failed fetch gives a pair that no test expects, so a caller polling through eventually()
  // simply tries again.
  auto body = httpGet(agent.port(), "/api/v1/stats");
  if (!body) return {-1, -1};
  json j = json::parse(*body);
  // Exactly one server must be listed: an old entry beside the new one also yields -1 and fails
  // the test.
  if (j["servers"].size() != 1) return {-1, -1};
  const json& s = j["servers"][0];
  const int64_t site = s["sites"].empty() ? 0 : s["sites"][0]["totals"]["requests"].get<int64_t>();
  return {s["totals"]["requests"].get<int64_t>(), site};
}

class RestartTest : public ::testing::Test {
 protected:
  // Counts 5 requests (3 of the site) through a first agent run, then stops the agent.
  void firstRun() {
    AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    fake->flush(0, countsFor(5, 0, 3));
    // Both counts must have reached the API before the agent is stopped; otherwise what gets saved
    // would depend on timing.
    ASSERT_TRUE(eventually([&] {
      return requests(agent) == std::pair<int64_t, int64_t>{5, 3};
    })) << agent.log();
    EXPECT_EQ(agent.terminate(), 0);
    struct stat st {};
    ASSERT_EQ(stat(totals().c_str(), &st), 0) << agent.log();
  }
  std::string totals() const { return dir.path() + "/data/totals"; }

  // Declared first because the two members below are initialised from it; destruction runs in
  // reverse, so the fake server goes before its directory.
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml", kConfig);
  std::unique_ptr<FakeServer> fake = std::make_unique<FakeServer>(dir.path(), 1);
};

TEST_F(RestartTest, TotalsContinueForTheSameServer) {
  firstRun();
  fake->flush(0, countsFor(2, 0, 2));  // counted while no agent runs
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_TRUE(eventually([&] {
    return requests(agent) == std::pair<int64_t, int64_t>{7, 5};
  })) << agent.log();
  EXPECT_NE(agent.log().find("server web1: totals continue"), std::string::npos) << agent.log();
  auto metrics = httpGet(agent.port(), "/metrics");
  ASSERT_TRUE(metrics);
  const std::string server = "host=\"" + agent::hostLabel("") +
                             "\","
                             "server=\"web1\"";
  for (const std::string& line :
       {"vostrel_server_requests_total{" + server + "} 7",
        "vostrel_site_requests_total{" + server + ",site=\"www.example.com\"} 5",
        "vostrel_server_responses_total{" + server + ",code=\"5xx\"} 0",
        "vostrel_server_responses_5xx_total{" + server + "} 0"}) {
    EXPECT_NE(metrics->find("\n" + line + "\n"), std::string::npos) << line << "\n" << *metrics;
  }
  int status = -1;
  const std::string complaints = promtoolCheck(*metrics, &status);
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "");
}

// The server restarted while no agent ran: its new run continues the saved totals (what the old
// run counted after the agent stopped is lost, never reset).
TEST_F(RestartTest, ANewProcessUnderTheSameNameContinuesItsTotals) {
  firstRun();
  const int firstPid = fake->pid();
  fake->withdraw();
  fake = std::make_unique<FakeServer>(dir.path(), 1);  // web1 again: new pid, new segment
  fake->flush(0, countsFor(2, 0, 2));
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_TRUE(eventually([&] {
    return requests(agent) == std::pair<int64_t, int64_t>{7, 5};
  })) << agent.log();
  EXPECT_NE(agent.log().find("server web1: totals continue from " + totals() + " (its run " +
                             std::to_string(firstPid) + ")"),
            std::string::npos)
      << agent.log();
}

// A saved server that does not come back is listed as withdrawn with its totals, and a run of
// it that comes later continues them.
TEST_F(RestartTest, ASavedServerThatComesBackLaterContinues) {
  firstRun();
  fake->withdraw();
  fake.reset();
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_TRUE(eventually([&] {
    auto m = httpGet(agent.port(), "/metrics");
    const std::string server = "{host=\"" + agent::hostLabel("") + "\",server=\"web1\"";
    return m && m->find("\nvostrel_up" + server + "} 0\n") != std::string::npos &&
           m->find("\nvostrel_site_requests_total" + server + ",site=\"www.example.com\"} 3\n") !=
               std::string::npos;
  })) << agent.log();
  fake = std::make_unique<FakeServer>(dir.path(), 1);
  fake->flush(0, countsFor(2, 0, 2));
  EXPECT_TRUE(eventually([&] {
    return requests(agent) == std::pair<int64_t, int64_t>{7, 5};
  })) << agent.log();
}

TEST_F(RestartTest, ARefusedFileIsLoggedAndTheTotalsStartFromZero) {
  firstRun();
  std::ifstream in(totals());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("requests 5");
  ASSERT_NE(at, std::string::npos) << text;
  // 10 is the length of "requests 5"; only the sign changes, so the line keeps its form and fails
  // on its value.
  text.replace(at, 10, "requests -5");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the agent starts.
  std::ofstream(totals()) << text;
  fake->flush(0, countsFor(2, 0, 2));
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  EXPECT_TRUE(eventually([&] {
    return requests(agent) == std::pair<int64_t, int64_t>{2, 2};
  })) << agent.log();
  // Checked in two pieces because the line number between them is left open.
  EXPECT_NE(agent.log().find("refused (line "), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find("requests is not a count); the totals start from zero"),
            std::string::npos)
      << agent.log();
}

}  // namespace
}  // namespace vostrel::testing
