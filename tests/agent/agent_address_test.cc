// agent_address_test.cc -- how the daemon and the viewing commands find each
// other (--api, VOSTREL_API, the configuration file's listen and agent_dir),
// and the error, never a table of zeros, when no agent answers there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;
using Env = std::map<std::string, std::string>;

// No setting of the machine running the tests leaks in.
Env hermetic(const TempAgentDir& dir, Env env) {
  env.emplace("VOSTREL_CONFIG", dir.path() + "/absent.yaml");
  env.emplace("VOSTREL_API", "");
  env.emplace("VOSTREL_AGENT_DIR", dir.path());
  return env;
}

struct Client {
  const char* what;
  std::vector<std::string> args;
  Env env;
};

TEST(AgentAddressTest, DaemonAndCommandsMeetWhereTheFileSays) {
  TempAgentDir dir;
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string file =
      dir.write("vostrel.yaml", "listen: " + address + "\nagent_dir: " + dir.path() +
                                    "/\nflush_interval: 4\nsites:\n  - name: www.example.com\n");
  FakeServer fake(dir.path(), 1);
  // Neither --listen nor VOSTREL_AGENT_DIR: both come from the file.
  AgentProcess agent(dir.path(), {"--config", file, "--interval", "0.2"},
                     {{"VOSTREL_AGENT_DIR", ""}}, std::nullopt, port);
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  fake.flush(0, countsFor(3));
  ASSERT_TRUE(eventually([&] { return fake.bucket(0).globalUpdated == 0; })) << agent.log();

  // A daemon listening on every address is asked on loopback.
  const std::string wildcard =
      dir.write("wildcard.yaml", "listen: 0.0.0.0:" + std::to_string(port) + "\n");
  const std::vector<Client> clients = {
      {"listen of VOSTREL_CONFIG", {"show", "--json"}, {{"VOSTREL_CONFIG", file}}},
      {"wildcard listen", {"show", "--json"}, {{"VOSTREL_CONFIG", wildcard}}},
      {"VOSTREL_API", {"show", "--json"}, {{"VOSTREL_API", address}}},
      {"VOSTREL_API as a URL", {"show", "--json"}, {{"VOSTREL_API", "http://" + address + "/"}}},
      {"--api before VOSTREL_API",
       {"show", "--json", "--api", address},
       {{"VOSTREL_API", "127.0.0.1:1"}}},
      {"--api as a URL", {"show", "--json", "--api", "http://" + address}, {}},
  };
  for (const auto& c : clients) {
    Output out = runVostrel(c.args, hermetic(dir, c.env));
    ASSERT_EQ(out.status, 0) << c.what << "\n" << out.err;
    json j = json::parse(out.out);
    EXPECT_EQ(j["source"], "agent") << c.what;
    EXPECT_EQ(j["servers"][0]["totals"]["requests"], 3) << c.what;
  }

  // The commands take agent_dir from the same file: the direct reading and
  // the environment `vostrel run` hands a server.
  // The environment alone is checked here: `vostrel run` execs in place, unchecked.
  Env fromFile = {{"VOSTREL_CONFIG", file}, {"VOSTREL_AGENT_DIR", ""}, {"VOSTREL_RUN_WAIT", "0"}};
  Output direct = runVostrel({"servers", "--json", "--direct"}, hermetic(dir, fromFile));
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(json::parse(direct.out)["servers"][0]["pid"], fake.pid());
  std::string root = dir.path() + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  Output run = runVostrel({"run", "--family", "apache2", "--root", root, "--mpm", "prefork",
                           "--shim", file, "--", "/usr/bin/env"},
                          hermetic(dir, fromFile));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nVOSTREL_AGENT_DIR=" + dir.path() + "\n"), std::string::npos) << run.out;
}

// Answers every request with 404: a port where something else listens.
class NotTheAgent {
 public:
  NotTheAgent() : port_(server_.bind_to_any_port("127.0.0.1")) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // Bound and listening already: connections queue until the thread serves them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~NotTheAgent() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_;
  std::thread thread_;
};

struct Refusal {
  const char* what;
  std::vector<std::string> args;
  Env env;
  std::string error;  // a part of stderr
};

TEST(AgentAddressTest, NoAgentThereIsAnErrorNamingWhereItAsked) {
  TempAgentDir dir;
  FakeServer fake(dir.path(), 1);  // segments to read, were the commands to fall back on them
  fake.flush(0, countsFor(2));
  const std::string nobody = "127.0.0.1:" + std::to_string(freePort());
  const std::string listening =
      dir.write("listening.yaml", "sites: []\nlisten: \"" + nobody + "\"\n");
  const std::string broken = dir.write("broken.yaml", "sites: []\nlisten: nowhere\n");
  NotTheAgent other;

  const std::vector<Refusal> cases = {
      {"show, VOSTREL_API",
       {"show"},
       {{"VOSTREL_API", nobody}},
       "vostrel show: no agent answers at " + nobody + " (VOSTREL_API): cannot connect."},
      {"servers, --api",
       {"servers", "--json", "--api", nobody},
       {},
       "vostrel servers: no agent answers at " + nobody + " (--api): cannot connect."},
      {"watch, listen of the file",
       {"watch", "--count", "3", "--every", "0.2"},
       {{"VOSTREL_CONFIG", listening}},
       "vostrel watch: no agent answers at " + nobody + " (listen in " + listening + ")"},
      {"another program on the port",
       {"show", "--api", other.address()},
       {},
       "no agent answers at " + other.address() +
           " (--api): answered /api/v1/stats with HTTP status 404"},
      {"the way out is named", {"show", "--api", nobody}, {}, "read the segments with --direct"},
      {"malformed VOSTREL_API",
       {"servers"},
       {{"VOSTREL_API", "localhost"}},
       "VOSTREL_API \"localhost\": expected ADDRESS:PORT or http://ADDRESS:PORT/"},
      {"malformed listen in the file",
       {"show"},
       {{"VOSTREL_CONFIG", broken}},
       broken + ":2: listen \"nowhere\": expected ADDRESS:PORT"},
  };
  for (const auto& c : cases) {
    Output out = runVostrel(c.args, hermetic(dir, c.env));
    EXPECT_EQ(out.status, 1) << c.what << "\n" << out.err;
    EXPECT_EQ(out.out, "") << c.what;  // no table, no JSON
    EXPECT_NE(out.err.find(c.error), std::string::npos) << c.what << "\n" << out.err;
  }
  EXPECT_EQ(fake.bucket(0).globalCounters.requests, 2);  // nobody read and consumed them
}

TEST(AgentAddressTest, WatchSaysWhenTheAgentGoesAndFailsAtTheEnd) {
  TempAgentDir dir;
  FakeServer fake(dir.path(), 1);
  auto agent = std::make_unique<AgentProcess>(
      dir.path(), std::vector<std::string>{"--config", dir.write("c.yaml", "sites: []\n")});
  ASSERT_TRUE(agent->waitReady()) << agent->log();
  Output watch;
  std::thread viewer([&] {
    watch = runVostrel({"watch", "--api", agent->listen(), "--every", "3", "--count", "2"},
                       hermetic(dir, {}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // between the two rounds
  agent->terminate();
  viewer.join();
  EXPECT_EQ(watch.status, 1) << watch.err;
  std::size_t table = watch.out.find("pid " + std::to_string(fake.pid()) + " ");
  std::size_t gone = watch.out.find("no agent answers at " + agent->listen());
  ASSERT_NE(table, std::string::npos) << watch.out;
  ASSERT_NE(gone, std::string::npos) << watch.out;
  EXPECT_LT(table, gone);
  EXPECT_NE(watch.out.find("(asking again)"), std::string::npos) << watch.out;
}

}  // namespace
}  // namespace vostrel::testing
