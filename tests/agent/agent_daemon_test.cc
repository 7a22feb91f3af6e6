// agent_daemon_test.cc -- `vostrel agent` as a real process against real
// segments: discovery with inotify, publishing, consumption, the HTTP API,
// /metrics checked by promtool, reloading, withdrawal, and its failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agent/config/config_file.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

using nlohmann::json;

constexpr const char* kConfig = R"(flush_interval: 1
sites:
  - name: www.example.com
    aliases: [example.com]
    categories:
      - name: images
        patterns: ["/img/*", "*.png"]
  - name: "quote\"site"
)";

// Passes a failed request on as nullopt, so that a polling caller can try again. A body that is
// not JSON makes json::parse throw instead, which ends the test rather than the attempt.
std::optional<json> getJson(int port, const std::string& path) {
  auto body = httpGet(port, path);
  if (!body) return std::nullopt;
  return json::parse(*body);
}

// The pointer leads into the list passed in, so it is good only while that JSON lives and stays
// unchanged. Null means that no entry has the pid; an entry without a pid, or a list without
// "servers", throws from at().
const json* serverIn(const json& list, pid_t pid) {
  for (const auto& s : list.at("servers")) {
    if (s.at("pid").get<int>() == pid) return &s;
  }
  return nullptr;
}

// A loopback port held busy for the life of the object.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket listens as well as binds, as a real server on the port would. getsockname must
    // come last: only after bind does it tell which port the kernel picked. A failed socket() ends
    // here too, since bind refuses descriptor -1.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    listen_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~BusyPort() { close(fd_); }
  const std::string& listen() const { return listen_; }

 private:
  int fd_;
  std::string listen_;
};

// GoogleTest builds a new fixture for each test, so no test sees the directory, segments or
// configuration of another.
class DaemonTest : public ::testing::Test {
 protected:
  // Must stay declared before config: members are initialised in this order, and config's
  // initialiser already writes into the directory.
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml", kConfig);
};

TEST_F(DaemonTest, PublishesConsumesAndServesTheTotals) {
  FakeServer fake(dir.path(), 2, "*:8080,*:8443");
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  // The version is the sign that the agent has published; the aliases and categories below hold
  // nothing to compare before that.
  ASSERT_TRUE(eventually([&] { return fake.config().configVersion >= 1; })) << agent.log();
  EXPECT_STREQ(fake.config().siteAliases[0][0], "example.com");
  EXPECT_STREQ(fake.config().siteCategories[0][0].reserved, "images");

  // Bucket 0 gets 6 requests, 5 of them for site 0 and 4 of those in its category 0. Bucket 1
  // below gets 4 requests, all for site 1. The totals expected are therefore 6 + 4 = 10, with 5
  // and 4 for the sites and 4 for the category.
  ResultStruct a = countsFor(6, 0, 5, 0, 4);
  a.globalCounters.bytesSent = 6000;
  a.globalCounters.bytesReceived = 600;
  // One error over the 10 requests of both buckets gives the error_ratio of 0.1 checked below.
  a.globalCounters.errors = 1;
  a.globalCounters.status4xx = 1;
  a.globalCounters.activeConnections = 2;
  // A sum over the category's 4 requests: the JSON reports the mean, 0.4 / 4 = 0.1, while the
  // metrics export the sum itself, 0.4.
  a.categoryCounters[0][0].responseTime = 0.4;
  fake.flush(0, a);
  fake.flush(1, countsFor(4, 1, 4));
  json stats;
  // Waits for exactly 10, because a pass between the two flushes may show only the first 6. The
  // entry is copied into stats since s points into j, which is gone when the lambda returns.
  ASSERT_TRUE(eventually([&] {
    auto j = getJson(agent.port(), "/api/v1/stats");
    const json* s = j ? serverIn(*j, fake.pid()) : nullptr;
    if (!s || s->at("totals").at("requests") != 10) return false;
    stats = *s;
    return true;
  })) << agent.log();
  EXPECT_EQ(stats["state"], "alive");
  // No `vostrel run` record: the family as the descriptor gives it; named by the first endpoint.
  EXPECT_EQ(stats["family"], "apache");
  EXPECT_EQ(stats["server_type"], "APACHE");
  EXPECT_EQ(stats["server"], "apache:*:8080");
  EXPECT_EQ(stats["pid"], fake.pid());
  EXPECT_EQ(stats["buckets"], 2);
  EXPECT_EQ(stats["carries_config"], true);
  EXPECT_EQ(stats["endpoints"],
            json::parse(R"([{"address":"*","port":8080},{"address":"*","port":8443}])"));
  EXPECT_EQ(stats["totals"]["sent_bytes"], 6000);
  EXPECT_EQ(stats["totals"]["received_bytes"], 600);
  EXPECT_EQ(stats["totals"]["status_4xx"], 1);
  EXPECT_EQ(stats["open_connections"], 2);
  EXPECT_DOUBLE_EQ(stats["error_ratio"].get<double>(), 0.1);
  ASSERT_EQ(stats["sites"].size(), 2u);
  const json& www = stats["sites"][0];
  EXPECT_EQ(www["site"], "www.example.com");
  EXPECT_EQ(www["totals"]["requests"], 5);
  EXPECT_EQ(www["categories"][0]["category"], "images");
  EXPECT_EQ(www["categories"][0]["totals"]["requests"], 4);
  EXPECT_DOUBLE_EQ(www["categories"][0]["mean_response_time_seconds"].get<double>(), 0.1);
  EXPECT_EQ(stats["sites"][1]["site"], "quote\"site");
  EXPECT_EQ(stats["sites"][1]["totals"]["requests"], 4);

  auto metrics = httpGet(agent.port(), "/metrics");
  ASSERT_TRUE(metrics);
  // Every series begins with the host the agent runs on.
  const std::string server = "host=\"" + agent::hostLabel("") +
                             "\","
                             "server=\"apache:*:8080\"";
  // Each sample is searched with a newline on both sides, so the whole line has to match. Without
  // the closing one, a value of 1 would also be found at the start of 10.
  for (const std::string& line :
       {"vostrel_up{" + server + "} 1", "vostrel_server_requests_total{" + server + "} 10",
        "vostrel_server_info{" + server + ",family=\"apache\",pid=\"" + std::to_string(fake.pid()) +
            "\",shmid=\"" + std::to_string(fake.shmid()) + "\",root=\"\",tls=\"bytes\"} 1",
        "vostrel_server_sent_bytes_total{" + server + "} 6000",
        "vostrel_server_open_connections{" + server + "} 2",
        "vostrel_site_requests_total{" + server + ",site=\"www.example.com\"} 5",
        "vostrel_site_requests_total{" + server + ",site=\"quote\\\"site\"} 4",
        "vostrel_category_requests_total{" + server +
            ",site=\"www.example.com\",category=\"images\"} 4",
        "vostrel_category_response_time_seconds_total{" + server +
            ",site=\"www.example.com\",category=\"images\"} 0.4",
        "vostrel_category_answered_requests_total{" + server +
            ",site=\"www.example.com\",category=\"images\"} 4"}) {
    EXPECT_NE(metrics->find("\n" + line + "\n"), std::string::npos) << line << "\n" << *metrics;
  }
  // Starts at -1 so that a status which was not filled in cannot pass for success.
  int status = -1;
  std::string complaints = promtoolCheck(*metrics, &status);
  EXPECT_EQ(status, 0) << complaints;
  EXPECT_EQ(complaints, "");

  // Consumed: the buckets' flags are down and the next counts add on.
  EXPECT_EQ(fake.bucket(0).globalUpdated, 0);
  // One more request must give 10 + 1 = 11. A total of 1 would mean that consuming replaces the
  // counts, and anything above 11 that a bucket was counted twice.
  fake.flush(0, countsFor(1));
  EXPECT_TRUE(eventually([&] {
    auto j = getJson(agent.port(), "/api/v1/stats");
    const json* s = j ? serverIn(*j, fake.pid()) : nullptr;
    return s && s->at("totals").at("requests") == 11;
  }));
  EXPECT_EQ(agent.terminate(), 0);
}

// With a minute between consumptions, only the watch on the config directory
// can bring a new server its configuration within the few seconds allowed.
TEST_F(DaemonTest, NoticesANewServerAtOnce) {
  // The agent is ready before any server exists, so the first scan at startup cannot be what finds
  // the server.
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "60"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  FakeServer fake(dir.path(), 1);
  ASSERT_TRUE(
      eventually([&] { return fake.config().configVersion >= 1; }, std::chrono::milliseconds(5000)))
      << agent.log();
  auto servers = getJson(agent.port(), "/api/v1/servers");
  ASSERT_TRUE(servers);
  EXPECT_NE(serverIn(*servers, fake.pid()), nullptr);
}

TEST_F(DaemonTest, WithdrawnAndRestartedServers) {
  auto first = std::make_unique<FakeServer>(dir.path(), 1);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ASSERT_TRUE(eventually([&] { return first->config().configVersion >= 1; })) << agent.log();
  // The restarted server continues the same series: one name, only the info's pid changes.
  const std::string label = "host=\"" + agent::hostLabel("") +
                            "\","
                            "server=\"apache:*:8080\"";
  const std::string firstPid = "pid=\"" + std::to_string(first->pid()) + "\"";
  // Both conditions are tested on one response, so the first server is known to be exported before
  // it is withdrawn; otherwise the later check that its pid is gone could pass without it ever
  // having been there.
  ASSERT_TRUE(eventually([&] {
    auto m = httpGet(agent.port(), "/metrics");
    return m && m->find("vostrel_up{" + label + "} 1") != std::string::npos &&
           m->find(firstPid) != std::string::npos;
  }));
  // The old server has to go before the new one appears. Two servers present on the same endpoint
  // would not share a name: the later one gets its pid as a suffix.
  first->withdraw();
  FakeServer second(dir.path(), 1);  // the restart: new pid, new segment
  EXPECT_TRUE(eventually([&] { return second.config().configVersion >= 1; })) << agent.log();
  const std::string secondPid = "pid=\"" + std::to_string(second.pid()) + "\"";
  // All three must hold in the same response: the old pid gone, the new one there, and the series
  // up under the unchanged label. The pids are searched with their closing quote, so 123 does not
  // match 1234.
  EXPECT_TRUE(eventually([&] {
    auto m = httpGet(agent.port(), "/metrics");
    return m && m->find(firstPid) == std::string::npos && m->find(secondPid) != std::string::npos &&
           m->find("vostrel_up{" + label + "} 1") != std::string::npos;
  })) << agent.log();
  // A server that stops without removing anything shows as down.
  second.stop();
  // The series has to stay, with the value 0; a series that merely vanished would not satisfy
  // this.
  EXPECT_TRUE(eventually([&] {
    auto m = httpGet(agent.port(), "/metrics");
    return m && m->find("vostrel_up{" + label + "} 0") != std::string::npos;
  })) << agent.log();
}

TEST_F(DaemonTest, ReloadsTheConfigurationOnSighup) {
  FakeServer fake(dir.path(), 1);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ASSERT_TRUE(eventually([&] { return fake.config().configVersion >= 1; }));
  // Taken before the file changes, so that a higher version can only come from the reload.
  int before = fake.config().configVersion;
  dir.write("vostrel.yaml", "flush_interval: 5\nsites:\n  - name: new.example\n");
  kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return fake.config().configVersion > before; })) << agent.log();
  EXPECT_STREQ(fake.config().siteNames[0], "new.example");
  EXPECT_EQ(fake.config().flushInterval, 5);
  // A broken file is refused and the running configuration stays.
  dir.write("vostrel.yaml", "sites:\n  - name: [\n");
  // Remembered before the signal, as the value that the refused reload must leave alone.
  int version = fake.config().configVersion;
  kill(agent.pid(), SIGHUP);
  // The log line is the only sign here that the reload has been dealt with. Comparing the versions
  // straight after the signal would pass even if the agent had not yet read the file.
  EXPECT_TRUE(eventually(
      [&] { return agent.log().find("keeping the previous configuration") != std::string::npos; }));
  EXPECT_EQ(fake.config().configVersion, version);
}

TEST_F(DaemonTest, ConsumesInStepWithTheFlushInterval) {
  // Started without --interval, which leaves the pace to the configuration's flush_interval.
  AgentProcess agent(dir.path(), {"--config", config});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  // A failed request gives -1, which equals none of the expected intervals, so polling simply goes
  // on.
  auto interval = [&] {
    auto j = getJson(agent.port(), "/api/v1/stats");
    return j ? j->at("interval_seconds").get<double>() : -1.0;
  };
  EXPECT_EQ(interval(), 1);  // the configuration's flush_interval
  dir.write("vostrel.yaml", "flush_interval: 3\n");
  kill(agent.pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return interval() == 3; })) << agent.log();
}

TEST_F(DaemonTest, ServesHistoryFiltersAndThePage) {
  FakeServer fake(dir.path(), 1);
  FakeServer other(dir.path(), 1);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  fake.flush(0, countsFor(3, 0, 3));
  std::optional<json> history;
  // The result goes into the outer variable because the checks below keep reading it. One entry
  // must come back although two servers run, which shows that the filter works.
  ASSERT_TRUE(eventually([&] {
    history = getJson(agent.port(), "/api/v1/history?server=" + std::to_string(fake.pid()));
    return history && history->at("servers").size() == 1 &&
           history->at("servers")[0].at("points").size() >= 3 &&
           history->at("servers")[0].at("points").back().at("requests") == 3;
  }));
  const json& server = history->at("servers")[0];
  // Both listen on *:8080: the one found first keeps the name, the other is told apart.
  auto servers = getJson(agent.port(), "/api/v1/servers");
  ASSERT_TRUE(servers);
  const json* mine = serverIn(*servers, fake.pid());
  const json* theOther = serverIn(*servers, other.pid());
  ASSERT_TRUE(mine && theOther);
  EXPECT_EQ(server["server"], mine->at("server"));
  EXPECT_NE(mine->at("server"), theOther->at("server"));
  // Both servers were there before the agent, so the higher pid stands for the one found later.
  // With pids 4100 and 4101, the second is expected as apache:*:8080#4101 and the first keeps the
  // plain name.
  const pid_t later = std::max(fake.pid(), other.pid());
  EXPECT_EQ((later == fake.pid() ? mine : theOther)->at("server"),
            "apache:*:8080#" + std::to_string(later));
  EXPECT_EQ(history->at("window_seconds"), 900);
  // Only the presence of the keys is checked, since the rates depend on when the passes happened
  // to run.
  for (const char* key : {"t", "requests_per_second", "sent_bytes_per_second",
                          "received_bytes_per_second", "errors_per_second", "error_ratio",
                          "mean_response_time_seconds", "open_connections", "pending_requests"}) {
    EXPECT_TRUE(server["points"].back().contains(key)) << key;
  }
  ASSERT_FALSE(server["sites"].empty());
  EXPECT_EQ(server["sites"][0]["site"], "www.example.com");
  auto stats = getJson(agent.port(), "/api/v1/stats?server=" + std::to_string(other.pid()));
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->at("servers").size(), 1u);
  EXPECT_EQ(stats->at("servers")[0]["pid"], other.pid());
  // A server filter that is not a number must be refused, not ignored and answered with every
  // server.
  EXPECT_FALSE(httpGet(agent.port(), "/api/v1/stats?server=abc"));
  auto page = httpGet(agent.port(), "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("/api/v1/stats"), std::string::npos);
  EXPECT_FALSE(httpGet(agent.port(), "/nothing-here"));
}

TEST_F(DaemonTest, CreatesTheAgentDirectoryWithSafeModes) {
  // Neither fresh nor fresh/agent exists yet, so the parent has to be created too.
  std::string fresh = dir.path() + "/fresh/agent";
  // The taken port makes the agent end by itself, so runVostrel gets an exit status from a command
  // that would otherwise keep serving.
  BusyPort busy;
  Output out = runVostrel({"agent", "--config", config, "--listen", busy.listen()},
                          {{"VOSTREL_AGENT_DIR", fresh}}, std::chrono::seconds(10));
  EXPECT_EQ(out.status, 3);  // the port is taken; the folders exist by then
  // The leading 2 is the setgid bit: files created in these folders take the folder's group,
  // whoever writes them. Others may only pass through logs (the final 1) and have no access to
  // config and data.
  for (auto [sub, mode] : {std::pair{"/logs", 02771}, {"/config", 02770}, {"/data", 02770}}) {
    struct stat st {};
    ASSERT_EQ(stat((fresh + sub).c_str(), &st), 0) << sub;
    // The mask drops the file type and keeps the permission and special bits, so a lost setgid bit
    // or a mode narrowed by the umask shows.
    EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(mode)) << sub;
    EXPECT_EQ(st.st_gid, getegid()) << sub;
  }
  EXPECT_NE(out.err.find("cannot listen on " + busy.listen()), std::string::npos) << out.err;
}

// The servers give their objects VOSTREL_GROUP: an agent that is nothing
// but a member of that group publishes and consumes all the same.
TEST_F(DaemonTest, RunsUnprivilegedInTheServersGroup) {
  // Changing owners and starting a process as another user both need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create the unprivileged agent";
  const uid_t nobody = 65534;
  const gid_t group = 65534;
  // Root owns everything and others get nothing, so the agent's only way in is its group.
  for (const std::string& sub :
       {std::string(), std::string("/config"), std::string("/logs"), std::string("/data")}) {
    ASSERT_EQ(chown((dir.path() + sub).c_str(), 0, group), 0);
    ASSERT_EQ(chmod((dir.path() + sub).c_str(), 0770), 0);
  }
  // The agent neither owns this file nor has to be in its group, so it reads it through the
  // permission for others.
  ASSERT_EQ(chmod(config.c_str(), 0644), 0);
  FakeServer fake(dir.path(), 2, "*:8080", group);
  AgentProcess agent(dir.path(), {"--config", config, "--interval", "0.2"}, {},
                     std::pair{nobody, group});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ASSERT_TRUE(eventually([&] { return fake.config().configVersion >= 1; })) << agent.log();
  fake.flush(1, countsFor(8, 0, 8));
  EXPECT_TRUE(eventually([&] {
    auto j = getJson(agent.port(), "/api/v1/stats");
    const json* s = j ? serverIn(*j, fake.pid()) : nullptr;
    return s && s->at("totals").at("requests") == 8 &&
           s->at("sites")[0].at("totals").at("requests") == 8;
  })) << agent.log();
  // Lowering the flag is a write into the server's segment, so this shows that the group may write
  // there and not just read.
  EXPECT_EQ(fake.bucket(1).globalUpdated, 0);
}

// The statuses fall into three groups: 1 for a bad configuration or listen address, 2 for a wrong
// command line, 3 for an address that cannot be had.
struct FailureCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string error;  // part of stderr
};

TEST_F(DaemonTest, FailuresSayWhatAndWhere) {
  // The offending "categories: 5" stands on the third line of this text, hence the ":3:" in the
  // expected message.
  std::string broken = dir.write("broken.yaml", "sites:\n  - name: a\n    categories: 5\n");
  // Has to live until the loop is over, as the port is free again once it is destroyed.
  BusyPort busy;
  const std::string taken = busy.listen();
  const std::vector<FailureCase> cases = {
      {"broken configuration",
       {"agent", "--config", broken},
       1,
       broken + ":3: categories must be a list"},
      {"missing configuration",
       {"agent", "--config", dir.path() + "/none.yaml"},
       1,
       dir.path() + "/none.yaml: cannot be read"},
      {"port in use",
       {"agent", "--config", config, "--listen", taken},
       3,
       "cannot listen on " + taken + ": the address is already in use"},
      {"bad listen",
       {"agent", "--config", config, "--listen", "nowhere"},
       1,
       "--listen nowhere: expected ADDRESS:PORT"},
      {"no --config", {"agent"}, 2, "--config is required"},
      {"bad interval", {"agent", "--config", config, "--interval", "0"}, 2, "--interval"},
      {"unknown option", {"agent", "--config", config, "--frobnicate"}, 2, "frobnicate"},
  };
  for (const auto& c : cases) {
    Output out = runVostrel(c.args, {{"VOSTREL_AGENT_DIR", dir.path()}}, std::chrono::seconds(10));
    EXPECT_EQ(out.status, c.status) << c.what << "\n" << out.err;
    EXPECT_NE(out.err.find(c.error), std::string::npos) << c.what << "\n" << out.err;
  }
}

// A second agent beside a running one: on the first one's address, or on its agent directory
// (where both would consume the same buckets), it refuses to start with the reason and status
// 3, and the first one goes on serving alone. Once the first has stopped, its directory and
// address are free for the next.
struct SecondAgentCase {
  const char* what;
  bool sameAddress;
  bool sameDirectory;
  std::string error;  // with {pid} for the first agent's pid, {listen} for its address
};

TEST_F(DaemonTest, ASecondAgentIsRefusedWhereTheFirstServesOrHoldsTheDirectory) {
  AgentProcess first(dir.path(), {"--config", config, "--interval", "0.2"});
  ASSERT_TRUE(first.waitReady()) << first.log();
  TempAgentDir other;
  // When both clash, the message about the directory is expected, so the agent has to claim its
  // directory before it tries to listen.
  const std::vector<SecondAgentCase> cases = {
      {"same address", true, false, "cannot listen on {listen}: the address is already in use"},
      {"same directory", false, true,
       "another agent (pid {pid} listen {listen}) holds the agent directory " + dir.path()},
      {"both", true, true, "another agent (pid {pid} listen {listen}) holds the agent directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string listen =
        c.sameAddress ? first.listen() : "127.0.0.1:" + std::to_string(freePort());
    const std::string agentDir = c.sameDirectory ? dir.path() : other.path();
    Output out = runVostrel({"agent", "--config", config, "--listen", listen},
                            {{"VOSTREL_AGENT_DIR", agentDir}}, std::chrono::seconds(10));
    EXPECT_EQ(out.status, 3) << out.err;
    std::string expected = c.error;
    // Replaces the first occurrence only, which is enough as no message repeats a placeholder, and
    // leaves a message without that placeholder as it is.
    auto put = [&expected](const std::string& name, const std::string& value) {
      if (auto at = expected.find(name); at != std::string::npos) {
        expected.replace(at, name.size(), value);
      }
    };
    put("{pid}", std::to_string(first.pid()));
    put("{listen}", first.listen());
    EXPECT_NE(out.err.find(expected), std::string::npos) << "wanted: " << expected << "\n"
                                                         << out.err;
  }
  // The first one alone answers on its address, every time.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(getJson(first.port(), "/api/v1/servers")) << i;
  // Kept so that the next agent can be given this very address rather than a new one.
  const int port = first.port();
  // Has to be over before the next agent starts, or that one would be refused like those above.
  EXPECT_EQ(first.terminate(), 0);
  AgentProcess next(dir.path(),
                    {"--config", config, "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(next.waitReady()) << "the lock and the address went with the first agent\n"
                                << next.log();
}

}  // namespace
}  // namespace vostrel::testing
