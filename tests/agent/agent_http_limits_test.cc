// agent_http_limits_test.cc -- the real agent's HTTP surface against clients that try to hold
// it or grow it: requests trickled a byte at a time, heads over the caps in bytes and lines,
// megabytes of header lines before any authentication, and more connections than it serves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "agent/web/guarded_server.h"
#include "tests/agent/agent_process.h"

namespace vostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
const agent::ServerLimits kLimits;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Seconds until the server closes `fd`, sending the next byte of `drip` (cycled) every 300 ms
// and discarding what comes back; `giveUp` when it never does.
double secondsUntilClosed(int fd, const std::string& drip, double giveUp) {
  const auto start = Clock::now();
  for (std::size_t next = 0; secondsSince(start) < giveUp;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 300) > 0) {
      char buffer[512];
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) return secondsSince(start);
      continue;
    }
    if (!drip.empty() && send(fd, &drip[next++ % drip.size()], 1, MSG_NOSIGNAL) != 1) {
      return secondsSince(start);
    }
  }
  return giveUp;
}

// The status line's code of the answer to `request`, 0 when the connection closed without one.
int statusOf(int port, const std::string& request) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  sendAll(fd, request);
  std::string received;
  char buffer[4096];
  pollfd p = {fd, POLLIN, 0};
  while (received.find("\r\n") == std::string::npos && poll(&p, 1, 15000) > 0) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (received.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(received.substr(9, 3));
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HttpLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  TempAgentDir dir;
  std::string config = dir.write("vostrel.yaml", "flush_interval: 1\n");
};

TEST_F(HttpLimitsTest, TricklingClientsAreCutOffWhileOthersAreServed) {
  AgentProcess agent(dir.path(), {"--config", config});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  // Each begins a request and adds a byte of a header line every 300 ms: without a deadline
  // for the whole request each would be served for as long as it trickles.
  std::vector<int> tricklers;
  std::vector<std::future<double>> closed;
  for (int i = 0; i < 30; ++i) {
    int fd = connectLoopback(agent.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    tricklers.push_back(fd);
    closed.push_back(std::async(std::launch::async, secondsUntilClosed, fd, "X-Slow: y\r\n", 60.0));
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(httpGet(agent.port(), "/metrics").has_value()) << agent.log();
    EXPECT_LT(secondsSince(start), 3.0);
  }
  const double deadline = kLimits.requestMs / 1000.0;
  for (auto& seconds : closed) {
    const double got = seconds.get();
    EXPECT_GT(got, deadline - 1) << "cut off before its deadline";
    EXPECT_LT(got, deadline + 5) << "a trickling request outlived its deadline";
  }
  for (int fd : tricklers) close(fd);
  EXPECT_TRUE(httpGet(agent.port(), "/metrics").has_value());
}

struct HeadCase {
  const char* name;
  int lines;       // header lines besides Host
  int lineLength;  // bytes of each, line end included
  bool served;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

std::string head(const HeadCase& c) {
  std::string text = "GET /api/v1/servers HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < c.lines; ++i) {
    std::string line = "X-" + std::to_string(i) + ": ";
    line.append(static_cast<std::size_t>(c.lineLength) - line.size() - 2, 'v');
    text += line + "\r\n";
  }
  return text + "\r\n";
}

class HeadCapTest : public HttpLimitsTest, public ::testing::WithParamInterface<HeadCase> {};

// The request line and Host are two lines of the head's count.
const HeadCase kHeads[] = {
    {"few_lines", 5, 40, true},
    {"lines_at_the_cap", kLimits.headLines - 2, 20, true},
    {"one_line_over_the_cap", kLimits.headLines - 1, 20, false},
    {"bytes_near_the_cap", 3, 5000, true},
    {"bytes_over_the_cap", 4, 5000, false},
    {"thousands_of_lines", 5000, 30, false},
};

TEST_P(HeadCapTest, HeadsOverTheCapsAreRefused) {
  const HeadCase& c = GetParam();
  AgentProcess agent(dir.path(), {"--config", config});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const int status = statusOf(agent.port(), head(c));
  if (c.served) {
    EXPECT_EQ(status, 200) << head(c).size() << " bytes";
  } else {
    EXPECT_NE(status, 200) << head(c).size() << " bytes";
    EXPECT_NE(status, -1);
  }
  EXPECT_TRUE(httpGet(agent.port(), "/api/v1/servers").has_value()) << "the next one is served";
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadCapTest, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpLimitsTest, HugeHeadersBeforeAuthenticationCostNoMemory) {
  AgentProcess agent(dir.path(), {"--config", config});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  const long before = residentKiB(agent.pid());
  ASSERT_GT(before, 0);
  // Eight clients, each offering 100 MB of 8 KB header lines.
  auto flood = [&] {
    int fd = connectLoopback(agent.port());
    if (fd < 0) return -1.0;
    std::string line = "X-Big: " + std::string(8000, 'h') + "\r\n";
    double sent = 0;
    if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")) {
      while (sent < 100e6 && sendAll(fd, line)) sent += static_cast<double>(line.size());
    }
    close(fd);
    return sent;
  };
  std::vector<std::future<double>> floods;
  for (int i = 0; i < 8; ++i) floods.push_back(std::async(std::launch::async, flood));
  for (auto& sent : floods) {
    const double got = sent.get();
    EXPECT_GE(got, 0);
    EXPECT_LT(got, 100e6) << "the agent read a 100 MB head to its end";
  }
  const long after = residentKiB(agent.pid());
  EXPECT_LT(after - before, 20 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_TRUE(httpGet(agent.port(), "/metrics").has_value());
}

TEST_F(HttpLimitsTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  AgentProcess agent(dir.path(), {"--config", config});
  ASSERT_TRUE(agent.waitReady()) << agent.log();
  std::vector<int> idle;
  for (int i = 0; i < kLimits.connections; ++i) {
    int fd = connectLoopback(agent.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The last of them may still wait to be accepted: the one beyond is refused once they are.
  int beyond = -1;
  ASSERT_TRUE(eventually(
      [&] {
        if (beyond >= 0) close(beyond);
        beyond = connectLoopback(agent.port());
        pollfd p = {beyond, POLLIN, 0};
        char byte;
        return poll(&p, 1, 500) > 0 && recv(beyond, &byte, 1, 0) == 0;
      },
      std::chrono::seconds(10)))
      << "a connection beyond the limit was held";
  close(beyond);
  for (int i = 0; i < 8; ++i) close(idle[i]);
  EXPECT_TRUE(eventually([&] { return httpGet(agent.port(), "/metrics").has_value(); },
                         std::chrono::seconds(5)));
  // The held connections do not keep the agent from ending.
  const auto start = Clock::now();
  EXPECT_EQ(agent.terminate(), 0);
  EXPECT_LT(secondsSince(start), 2.0);
  for (std::size_t i = 8; i < idle.size(); ++i) close(idle[i]);
}

}  // namespace
}  // namespace vostrel::testing
