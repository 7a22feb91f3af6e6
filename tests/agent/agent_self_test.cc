// agent_self_test.cc -- what the agent says of itself, against the real daemon: its figures in
// /metrics under the names exporters use (build, readings and their problems, servers by state,
// the process), lines of its log with a time and a level, and its readiness, reloads and stop
// told to systemd through the notify socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"

namespace vostrel::testing {
namespace {

constexpr const char* kConfig = "flush_interval: 1\nsites:\n  - name: a.test\n";

// The value of the one series `name` (with its labels as written), or nullopt.
std::optional<double> seriesValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TEST(AgentSelf, MetricsNameTheBuildTheReadingsTheServersAndTheProcess) {
  TempAgentDir dir;
  FakeServer alive(dir.path(), 1);
  // A descriptor whose segment does not exist: a problem at every reading.
  dir.write("config/havrix.999999",
            "Listen=127.0.0.1:1\nShmid=2147483000\nServer_Type=APACHE\n"
            "Structures=1\n");
  const double started = now();
  AgentProcess agent(dir.path(), {"--config", dir.write("c.yaml", kConfig), "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  std::string metrics;
  ASSERT_TRUE(eventually([&] {
    auto body = httpGet(agent.port(), "/metrics");
    if (!body) return false;
    metrics = *body;
    auto scrapes = seriesValue(metrics, "vostrel_scrapes_total");
    auto errors = seriesValue(metrics, "vostrel_scrape_errors_total");
    return scrapes && *scrapes >= 3 && errors && *errors >= 2;
  })) << metrics
      << agent.log();

  EXPECT_EQ(
      seriesValue(metrics, std::string("vostrel_build_info{version=\"") + VOSTREL_VERSION + "\"}"),
      1)
      << metrics;
  EXPECT_EQ(seriesValue(metrics, "vostrel_servers{state=\"alive\"}"), 1) << metrics;
  EXPECT_EQ(seriesValue(metrics, "vostrel_servers{state=\"withdrawn\"}"), 0) << metrics;
  const auto duration = seriesValue(metrics, "vostrel_scrape_duration_seconds");
  ASSERT_TRUE(duration);
  EXPECT_GE(*duration, 0);
  EXPECT_LT(*duration, 5);
  const auto last = seriesValue(metrics, "vostrel_last_scrape_timestamp_seconds");
  ASSERT_TRUE(last);
  EXPECT_GE(*last, started - 1);
  EXPECT_LE(*last, now() + 1);

  // The process figures of the agent itself.
  const auto start = seriesValue(metrics, "process_start_time_seconds");
  ASSERT_TRUE(start) << metrics;
  EXPECT_NEAR(*start, started, 5);
  EXPECT_GT(seriesValue(metrics, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(seriesValue(metrics, "process_virtual_memory_bytes").value_or(0),
            seriesValue(metrics, "process_resident_memory_bytes").value_or(1));
  EXPECT_GE(seriesValue(metrics, "process_open_fds").value_or(0), 3);
  EXPECT_GT(seriesValue(metrics, "process_max_fds").value_or(0),
            seriesValue(metrics, "process_open_fds").value_or(0));
  EXPECT_GE(seriesValue(metrics, "process_cpu_seconds_total").value_or(-1), 0);
  int status = 0;
  const std::string problems = promtoolCheck(metrics, &status);
  EXPECT_EQ(status, 0) << problems;

  // A server that stops is counted as such.
  alive.stop();
  EXPECT_TRUE(eventually([&] {
    auto body = httpGet(agent.port(), "/metrics");
    return body && seriesValue(*body, "vostrel_servers{state=\"alive\"}") == 0;
  })) << agent.log();
}

// "2027-01-04T10:05:01.234Z info vostrel: ...": every line of the agent's own log.
TEST(AgentSelf, LogLinesCarryTheTimeAndTheLevel) {
  TempAgentDir dir;
  dir.write("config/havrix.999999",
            "Listen=127.0.0.1:1\nShmid=2147483000\nServer_Type=APACHE\n"
            "Structures=1\n");
  AgentProcess agent(dir.path(), {"--config", dir.write("c.yaml", kConfig), "--interval", "0.2"});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  ASSERT_TRUE(eventually([&] { return agent.log().find("havrix.999999") != std::string::npos; }));
  EXPECT_EQ(agent.terminate(), 0);
  const std::string log = agent.log();
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) vostrel: .+)");
  std::istringstream lines(log);
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << "[" << text << "]";
  }
  EXPECT_GE(count, 3) << log;
  EXPECT_NE(log.find(" info vostrel: serving http://"), std::string::npos) << log;
  EXPECT_NE(log.find(" warning vostrel: " + dir.config() + "/havrix.999999: "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" info vostrel: stopped"), std::string::npos) << log;

  // A failure to start is an error.
  TempAgentDir other;
  AgentProcess broken(other.path(), {"--config", other.path() + "/missing.yaml"});
  const std::regex error(R"(Z error vostrel: .*missing\.yaml: cannot be read)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(broken.log(), error); })) << broken.log();
  EXPECT_EQ(broken.terminate(), 1) << broken.log();
}

// systemd's notify socket, as a Type=notify unit gets it: a datagram socket of its own.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The messages received so far, each on its own.
  const std::string& received() {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      messages_ += std::string(buffer, static_cast<std::size_t>(n)) + "\n--\n";
    }
    return messages_;
  }
  bool says(const std::string& text) {
    return eventually([&] { return received().find(text) != std::string::npos; });
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string messages_;
};

TEST(AgentSelf, TellsSystemdWhenItServesReloadsAndStops) {
  TempAgentDir dir;
  NotifySocket systemd(dir.path() + "/notify");
  ASSERT_TRUE(systemd.bound());
  AgentProcess agent(dir.path(), {"--config", dir.write("c.yaml", kConfig)},
                     {{"NOTIFY_SOCKET", dir.path() + "/notify"}});
  ASSERT_TRUE(systemd.says("READY=1\nSTATUS=serving http://" + agent.listen() + "/"))
      << systemd.received() << agent.log();
  // Ready means answering.
  EXPECT_TRUE(httpGet(agent.port(), "/metrics").has_value());
  kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(systemd.says("RELOADING=1")) << systemd.received();
  EXPECT_TRUE(eventually([&] {
    const std::string& all = systemd.received();
    const auto reloading = all.find("RELOADING=1");
    return all.find("READY=1\n--", reloading) != std::string::npos;
  })) << systemd.received();
  EXPECT_EQ(agent.terminate(), 0);
  EXPECT_TRUE(systemd.says("STOPPING=1")) << systemd.received();
}

}  // namespace
}  // namespace vostrel::testing
