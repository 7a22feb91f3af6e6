// netscape_conf_test.cc -- Netscape / iPlanet 4 reading of magnus.conf and the
// iPlanet 6 endpoint list.
#include "common/discovery/netscape_conf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

using testing::httpEntries;
using testing::LogWatch;
using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::ServerRoot;
using testing::setReaderEnvironment;
using testing::sslEntries;
using Entries = std::vector<std::string>;

// Runs the identification for Netscape servers and checks endpoints, model, limits and log
// messages. Without config/server.xml the single endpoint comes from magnus.conf; with it the
// server is treated as iPlanet 6 and endpoints come from logs/.vostrel_info. The table-driven test
// writes those files, sets the environment and then calls getWebServerInfo, while the separate
// tests cover absent files, the worker user and table overflow. Results live in globals, so each
// run has to start from a reset.
struct NetscapeCase {
  const char* name = "";
  std::string magnus = {};
  std::optional<std::string> endpointFile = {};  // also makes it iPlanet 6 (server.xml)
  Entries http = {};
  Entries ssl = {};
  // This is the model expected when server.xml is absent; cases with an endpoint file expect
  // kAttachingWorkers instead.
  ServerModel type = ServerModel::kThreadedListener;
  int maxProcesses = 1;
  std::vector<std::string> expectedLogLines = {};  // each must appear
  std::vector<std::string> absentLogLines = {};    // none may appear
};

class NetscapeTest : public testing::ReaderTest,
                     public ::testing::WithParamInterface<NetscapeCase> {};

TEST_P(NetscapeTest, ReadsEndpointsAndLimits) {
  const NetscapeCase& c = GetParam();
  root.write("config/magnus.conf", c.magnus);
  if (c.endpointFile) {
    root.write("config/server.xml", "<server/>\n");
    root.write("logs/.vostrel_info", *c.endpointFile);
  }
  LogWatch log;
  const ServerIdentity found = read(getNetscapeConfigInfo, {{"NUM_SEMAPHORES", "3"}});
  EXPECT_EQ(httpEntries(found), c.http);
  EXPECT_EQ(sslEntries(found), c.ssl);
  EXPECT_EQ(found.maxNumProcess, c.maxProcesses);
  EXPECT_EQ(found.numSemaphores, 3);
  // The identification keeps what the reader returns, and the model.
  setReaderEnvironment(
      {{"WEB_SERVER", "netscape"}, {"WEB_SERVER_ROOT", root.path()}, {"NUM_SEMAPHORES", "3"}});
  getWebServerInfo();
  EXPECT_EQ(testing::summary(serverIdentity), testing::summary(found));
  EXPECT_EQ(webServerType.load(), c.type);
  for (const std::string& line : c.expectedLogLines) EXPECT_TRUE(log.contains(line)) << line;
  for (const std::string& line : c.absentLogLines) EXPECT_FALSE(log.contains(line)) << line;
}

// For iPlanet 4 the file is evaluated as a whole: the last Port and Address win, whatever their
// order, and give one row. "Security on" moves that row to the SSL table and a later "off" does
// not move it back. For iPlanet 6, Port and Security in magnus.conf are ignored, but MaxProcs
// still counts. In the endpoint file the text before '#' decides: "", "o" and "on" mean SSL, while
// "On", "onx", "n" and "web" mean HTTP. Lines lacking '#' or ':' give no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetscapeTest,
    ::testing::Values(
        NetscapeCase{.name = "PortOnly",
                     .magnus = "Port 80\n",
                     .http = {"*=any:80"},
                     .expectedLogLines = {"This is a Iplanet4.0", "Netscape port is 80 "}},
        NetscapeCase{.name = "SecurityOnMovesTheEntryToSsl",
                     .magnus = "Port 80\nsecurity ON\n",
                     .ssl = {"*=any:80"},
                     .expectedLogLines = {"This is an SSL NETSCAPE server"}},
        NetscapeCase{.name = "NothingTurnsSecurityOffAgain",
                     .magnus = "Security on\nSecurity off\nPort 443\n",
                     .ssl = {"*=any:443"}},
        NetscapeCase{.name = "AddressBeforePort",
                     .magnus = "Address 10.1.2.3\nPort 8080\n",
                     .http = {"10.1.2.3=10.1.2.3:8080"}},
        NetscapeCase{.name = "AddressAfterPortAndLastWins",
                     .magnus = "Port 81\nAddress 10.9.9.9\n  PORT   8080\nAddress 10.1.2.3\n",
                     .http = {"10.1.2.3=10.1.2.3:8080"}},
        NetscapeCase{
            .name = "LaterMaxProcsWins",
            .magnus = "MaxProcs 4\nMaxProcs 6\nPort 80\n",
            .http = {"*=any:80"},
            .maxProcesses = 6,
            .expectedLogLines = {"Netscape maxNumProcess =  4 ", "Netscape maxNumProcess =  6 "}},
        NetscapeCase{.name = "MaxProcsWithoutDigits",
                     .magnus = "MaxProcs many\nPort 80\n",
                     .http = {"*=any:80"},
                     .maxProcesses = 0},
        NetscapeCase{.name = "CommentedPortIsNoPort",
                     .magnus = "#Port 80\n  # Port 81\nPortX 82\n",
                     .expectedLogLines = {"Could not find a port no for Netscape Server"}},
        NetscapeCase{.name = "Iplanet6ReadsTheEndpointFileOnly",
                     .magnus = "Port 8080\nSecurity on\nMaxProcs 2\n",
                     .endpointFile = "on#*:443\nweb#*:80\n",
                     .http = {"*=any:80"},
                     .ssl = {"*=any:443"},
                     .type = ServerModel::kAttachingWorkers,
                     .maxProcesses = 2,
                     .expectedLogLines = {"This is a Iplanet6.0 server"},
                     .absentLogLines = {"This is a Iplanet4.0"}},
        NetscapeCase{.name = "Iplanet6WithoutPortIsNotReported",
                     .magnus = "MaxProcs 2\n",
                     .endpointFile = "on#10.1.2.3:443\n",
                     .ssl = {"10.1.2.3=10.1.2.3:443"},
                     .type = ServerModel::kAttachingWorkers,
                     .maxProcesses = 2,
                     .absentLogLines = {"Could not find a port no for Netscape Server"}},
        NetscapeCase{.name = "Iplanet6FlagRule",
                     .endpointFile = "on#10.1.2.3:443\n"
                                     "#*:444\n"     // empty flag text: SSL
                                     "  o#*:445\n"  // leading characters of "on": SSL
                                     "web#10.1.2.3:80\n"
                                     "On#*:81\n"   // compared case-sensitively
                                     "onx#*:82\n"  // three characters: HTTP
                                     "n#*:83\n"
                                     "on 10.1.2.3:446\n"  // no '#'
                                     "on#10.1.2.3\n"      // no ':'
                                     "   \n"
                                     "on# 10.1.2.4:447\n"  // not trimmed: not a dotted address
                                     "#*:-1\n",            // any port
                     .http = {"10.1.2.3=10.1.2.3:80", "*=any:81", "*=any:82", "*=any:83"},
                     .ssl = {"10.1.2.3=10.1.2.3:443", "*=any:444", "*=any:445", " 10.1.2.4=any:447",
                             "*=any:-1"},
                     .type = ServerModel::kAttachingWorkers}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetscapeFilesTest, MissingFilesAreLoggedWithTheirPaths) {
  resetServerInfoForTests();
  ServerRoot root;
  setReaderEnvironment({{"WEB_SERVER", "netscape"}, {"WEB_SERVER_ROOT", root.path()}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Web server is netscape", " cannot find NUM_SEMAPHORES env-varible",
                "Config  file " + root.path() +
                    "/config/magnus.conf cannot be opened : No such file or directory"}));
  EXPECT_EQ(serverIdentity.numSemaphores, -1);
  EXPECT_EQ(webServerType.load(), ServerModel::kThreadedListener);

  resetServerInfoForTests();
  root.write("config/magnus.conf", "Port 80\n");
  root.write("config/server.xml", "<server/>\n");
  LogWatch second;
  getWebServerInfo();
  EXPECT_TRUE(second.contains("File " + root.path() +
                              "/logs/.vostrel_info not found to read Ip and port "));
  EXPECT_EQ(serverIdentity.numHttpPort + serverIdentity.sslNumHttpPort, 0);
  EXPECT_EQ(webServerType.load(), ServerModel::kAttachingWorkers);
  setReaderEnvironment({});
  resetServerInfoForTests();
}

TEST(NetscapeFilesTest, UserLineGivesTheWorkerUser) {
  resetServerInfoForTests();
  ServerRoot root;
  root.write("config/magnus.conf", "User webservd\nPort 80\n");
  setReaderEnvironment({{"WEB_SERVER", "netscape"}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  EXPECT_STREQ(serverIdentity.workerUser, "webservd");
  EXPECT_STREQ(serverIdentity.workerGroup, "");
  setReaderEnvironment({});
  resetServerInfoForTests();
}

TEST(NetscapeFilesTest, EndpointFileOverflowStaysInTheTables) {
  resetServerInfoForTests();
  ServerRoot root;
  std::string lines;
  for (int port = 1; port <= 15; ++port)
    lines += "on#" + std::string(80, 'h') + ":" + std::to_string(port) + "\n";
  root.write("config/magnus.conf", "");
  root.write("config/server.xml", "");
  root.write("logs/.vostrel_info", lines);
  setReaderEnvironment({{"WEB_SERVER", "netscape"}, {"WEB_SERVER_ROOT", root.path()}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(serverIdentity.sslNumHttpPort, kMaxEndpoints);
  EXPECT_EQ(std::string(serverIdentity.ssl[9].sslIpAddressName), std::string(49, 'h'));
  EXPECT_TRUE(log.contains("endpoint table full, " + std::string(49, 'h') + ":15 dropped"));
  setReaderEnvironment({});
  resetServerInfoForTests();
}

}  // namespace
}  // namespace vostrel
