// endpoints_test.cc -- appending to the endpoint tables, their bounds, and the
// HTTP and SSL matching rules.
#include "common/discovery/endpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/discovery/server_info.h"
#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

using testing::httpEntries;
using testing::LogWatch;
using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::sslEntries;

// Checks the fixed-size HTTP and SSL endpoint tables: how rows are added, cut, dropped and
// removed, and which sockets they match. The tables are process-wide globals, so the fixture
// resets them before and after each test. Tests fill them with addIpAddress and addSSLIpAddress,
// then either compare their rendered rows or ask checkForHttpPort and checkForSslPort about one
// socket. The two match suites share a case type but expect different treatment of port -1.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetServerInfoForTests(); }
  void TearDown() override { resetServerInfoForTests(); }
};

TEST_F(EndpointsTest, AddConvertsDefaultAndStarToAnyAndKeepsTheText) {
  addIpAddress(serverIdentity, 80, "_default_", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 81, "*", kSslDisabledPortFlag);
  addIpAddress(serverIdentity, 82, "_DEFAULT_", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 83, "10.0.0.1", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 84, "www.example.com",
               kOrdinaryPortFlag);  // not dotted: any address
  addSSLIpAddress(serverIdentity, -1, "_default_");
  addSSLIpAddress(serverIdentity, 443, "10.0.0.2");
  EXPECT_EQ(httpEntries(),
            (std::vector<std::string>{"_default_=any:80", "*=any:81/3", "_DEFAULT_=any:82",
                                      "10.0.0.1=10.0.0.1:83", "www.example.com=any:84"}));
  EXPECT_EQ(sslEntries(), (std::vector<std::string>{"_default_=any:-1", "10.0.0.2=10.0.0.2:443"}));
}

TEST_F(EndpointsTest, FullTablesDropEntriesWithOneLogLineEach) {
  LogWatch log;
  for (int port = 1; port <= kMaxEndpoints + 2; ++port) {
    addIpAddress(serverIdentity, port, "*", kOrdinaryPortFlag);
    addSSLIpAddress(serverIdentity, port, "10.0.0.1");
  }
  ASSERT_EQ(serverIdentity.numHttpPort, kMaxEndpoints);
  ASSERT_EQ(serverIdentity.sslNumHttpPort, kMaxEndpoints);
  EXPECT_EQ(serverIdentity.http[kMaxEndpoints - 1].httpPort, kMaxEndpoints);
  EXPECT_EQ(serverIdentity.ssl[kMaxEndpoints - 1].sslHttpPort, kMaxEndpoints);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "endpoint table full, *:11 dropped", "endpoint table full, 10.0.0.1:11 dropped",
                "endpoint table full, *:12 dropped", "endpoint table full, 10.0.0.1:12 dropped"}));
}

TEST_F(EndpointsTest, LongAddressTextIsCutAt49CharactersWithALogLine) {
  std::string text49(49, 'a');
  std::string text60 = std::string(60, 'b');
  LogWatch log;
  addIpAddress(serverIdentity, 80, text49.c_str(), kOrdinaryPortFlag);
  EXPECT_TRUE(log.lines().empty());
  addIpAddress(serverIdentity, 81, text60.c_str(), kOrdinaryPortFlag);
  addSSLIpAddress(serverIdentity, 443, text60.c_str());
  EXPECT_EQ(std::string(serverIdentity.http[0].ipAddressName), text49);
  EXPECT_EQ(std::string(serverIdentity.http[1].ipAddressName), std::string(49, 'b'));
  EXPECT_EQ(std::string(serverIdentity.ssl[0].sslIpAddressName), std::string(49, 'b'));
  EXPECT_EQ(serverIdentity.http[1].ipAddress, kAnyAddress);  // converted from the whole text
  std::string cut = "address text " + std::string(49, 'b') + "... cut to 49 characters";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{cut, cut}));
}

TEST_F(EndpointsTest, RemovingAnEntryMovesTheLaterOnesUpWhole) {
  addIpAddress(serverIdentity, 80, "10.0.0.1", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 81, "10.0.0.2", kSslDisabledPortFlag);
  addIpAddress(serverIdentity, 82, "*", kOrdinaryPortFlag);
  removeHttpEntry(serverIdentity, 0);
  EXPECT_EQ(httpEntries(), (std::vector<std::string>{"10.0.0.2=10.0.0.2:81/3", "*=any:82"}));
  removeHttpEntry(serverIdentity, 5);  // out of range: nothing happens
  EXPECT_EQ(serverIdentity.numHttpPort, 2);
  addSSLIpAddress(serverIdentity, 443, "10.0.0.1");
  addSSLIpAddress(serverIdentity, 444, "10.0.0.2");
  removeSslEntry(serverIdentity, 0);
  EXPECT_EQ(sslEntries(), (std::vector<std::string>{"10.0.0.2=10.0.0.2:444"}));
}

struct MatchCase {
  const char* name;
  const char* socketAddress;  // "0" for a socket bound to any address
  int socketPort;
  int expected;
};

uint32_t socketAddress(const char* text) { return inet_addr(text); }

class HttpMatchTest : public EndpointsTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(HttpMatchTest, MatchesPortWithEntryOrAnyOrUnboundAddress) {
  addIpAddress(serverIdentity, 80, "*", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 81, "10.0.0.5", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, -1, "10.0.0.5", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 82, "host.example", kSslDisabledPortFlag);  // mark plays no part
  const MatchCase& c = GetParam();
  EXPECT_EQ(checkForHttpPort(socketAddress(c.socketAddress), c.socketPort), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpMatchTest,
    ::testing::Values(MatchCase{"AnyEntryMatchesEveryAddress", "10.0.0.5", 80, 1},
                      MatchCase{"SameAddress", "10.0.0.5", 81, 1},
                      MatchCase{"OtherAddress", "10.0.0.6", 81, 0},
                      MatchCase{"UnboundSocketMatchesOnPort", "0.0.0.0", 81, 1},
                      MatchCase{"OtherPort", "10.0.0.5", 83, 0},
                      MatchCase{"AnyPortEntryNeverMatches", "10.0.0.5", 8080, 0},
                      MatchCase{"HostNameIsAnyAddress", "192.168.1.1", 82, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class SslMatchTest : public EndpointsTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(SslMatchTest, PortThenAddressWithWildcardsAndUnboundSockets) {
  addSSLIpAddress(serverIdentity, 443, "10.0.0.1");
  addSSLIpAddress(serverIdentity, -1, "10.0.0.2");
  addSSLIpAddress(serverIdentity, 8443, "*");
  const MatchCase& c = GetParam();
  EXPECT_EQ(checkForSslPort(socketAddress(c.socketAddress), c.socketPort), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SslMatchTest,
    ::testing::Values(MatchCase{"SamePortSameAddress", "10.0.0.1", 443, 1},
                      MatchCase{"SamePortOtherAddress", "10.0.0.9", 443, 0},
                      MatchCase{"SamePortUnboundSocket", "0.0.0.0", 443, 1},
                      MatchCase{"AnyPortSameAddress", "10.0.0.2", 12345, 1},
                      MatchCase{"AnyPortOtherAddress", "10.0.0.3", 12345, 0},
                      MatchCase{"AnyPortDoesNotMatchUnboundSocket", "0.0.0.0", 12345, 0},
                      MatchCase{"SamePortAnyAddressEntry", "10.0.0.7", 8443, 1},
                      MatchCase{"NoEntryForPort", "10.0.0.1", 80, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointsTest, AnyPortAnyAddressSslEntryMatchesEverySocket) {
  addSSLIpAddress(serverIdentity, -1, "*");
  for (const char* address : {"0.0.0.0", "127.0.0.1", "10.9.8.7"}) {
    for (int port : {1, 80, 443, 65535}) {
      EXPECT_EQ(checkForSslPort(socketAddress(address), port), 1) << address << ':' << port;
    }
  }
  EXPECT_EQ(checkForHttpPort(socketAddress("127.0.0.1"), 80), 0);
}

TEST_F(EndpointsTest, EmptyTablesMatchNothing) {
  EXPECT_EQ(checkForHttpPort(0, 80), 0);
  EXPECT_EQ(checkForSslPort(0, 443), 0);
}

}  // namespace
}  // namespace vostrel
