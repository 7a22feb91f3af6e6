// apache_conf_test.cc -- the shim's Apache configuration reader: directives,
// SSL define sections, virtual hosts, process models, the duplicate passes and
// IBM HTTP Server's global SSL step.
#include "common/discovery/apache_conf.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <map>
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
using Environment = std::map<std::string, std::string>;

struct ApacheCase {
  const char* name = "";
  std::string httpdConf = {};
  Environment environment = {};  // WEB_SERVER defaults to "apache"
  // Content of logs/.vostrel_info. Without a value the file is not written at all, which is a
  // different case from a file with a blank last line: the first gives the one-slot model, the
  // second a threaded one.
  std::optional<std::string> moduleFile = {};
  Entries http = {};
  Entries ssl = {};
  // Compared after the second reading alone, because the model lives in the global webServerType
  // and not in the ServerIdentity that the reader returns.
  ServerModel type = ServerModel::kOneSlotWorkers;
  // 1 is what remains when no process limit is taken from the configuration, as in the row with
  // the unknown model "event".
  int maxProcesses = 1;
};

class ApacheReaderTest : public testing::ReaderTest {
 protected:
  ApacheReaderTest() : ReaderTest("apache") {}

  // Puts the files below the root first and then runs the whole identification, which reads them
  // from there. Without a moduleFile nothing is removed, so a name file written earlier in the
  // same test would still be read.
  void run(const std::string& httpdConf, const Environment& environment,
           const std::optional<std::string>& moduleFile) {
    root.write("conf/httpd.conf", httpdConf);
    if (moduleFile) root.write("logs/.vostrel_info", *moduleFile);
    ReaderTest::run(environment);
  }
};

class ApacheCaseTest : public ApacheReaderTest, public ::testing::WithParamInterface<ApacheCase> {};

// Together with readIbmApache this gives read() a function with a single parameter; the second
// argument of the shim, 0 here and 1 there, is what turns on the IBM HTTP Server rules.
ServerIdentity readPlainApache(const ServerIdentity& start) {
  return getApacheConfigInfoShim(start, 0);
}
ServerIdentity readIbmApache(const ServerIdentity& start) {
  return getApacheConfigInfoShim(start, 1);
}

// Checks the same input on two paths. The reader is first called directly and its returned
// ServerIdentity is compared with the row; then run() goes through the full identification, whose
// global serverIdentity must have the same summary. A field lost between the reader and the global
// therefore fails here even when the row itself does not mention it.
TEST_P(ApacheCaseTest, YieldsTheConfiguredEndpoints) {
  const ApacheCase& c = GetParam();
  root.write("conf/httpd.conf", c.httpdConf);
  if (c.moduleFile) root.write("logs/.vostrel_info", *c.moduleFile);
  auto server = c.environment.find("WEB_SERVER");
  // The case is ignored because the rows spell the name both "IBM_Apache" and "ibm_apache". A row
  // without WEB_SERVER is read as plain Apache.
  bool ibm = server != c.environment.end() && strcasecmp(server->second.c_str(), "ibm_apache") == 0;
  const ServerIdentity found = read(ibm ? readIbmApache : readPlainApache, c.environment);
  EXPECT_EQ(httpEntries(found), c.http);
  EXPECT_EQ(sslEntries(found), c.ssl);
  EXPECT_EQ(found.maxNumProcess, c.maxProcesses);
  // The identification keeps what the reader returns, and the model (from a fresh start).
  webServerType.store(ServerModel::kOneSlotWorkers);
  run(c.httpdConf, c.environment, c.moduleFile);
  EXPECT_EQ(testing::summary(serverIdentity), testing::summary(found));
  EXPECT_EQ(webServerType.load(), c.type);
}

// Any row that needs its <VirtualHost> blocks read on plain Apache takes this environment: with
// SSL_FACTOR absent or "START" the blocks are passed over, as the SslSections rows show.
const Environment kVirtualHosts = {{"SSL_FACTOR", "ssl"}};
// Has no SSL_FACTOR on purpose, since the IBM reading looks at virtual hosts without it.
const Environment kIbm = {{"WEB_SERVER", "IBM_Apache"}};
// One text with three readings. With SSL_FACTOR at START or absent, the IfDefine section is
// skipped and the host is no block, so its inner Listen counts: 80 and 8443. With "ssl" the
// section is read and the host is a block, so 443 becomes an SSL entry, 8443 is ignored and 80
// stays HTTP.
const std::string kSslSections =
    "Listen 80\n"
    "<IfDefine SSL>\n"
    "Listen 443\n"
    "</IfDefine>\n"
    "<VirtualHost _default_:443>\n"
    "SSLEngine on\n"
    "Listen 8443\n"  // inside a block only the SSL directives count
    "</VirtualHost>\n";

INSTANTIATE_TEST_SUITE_P(
    Listen, ApacheCaseTest,
    ::testing::Values(
        ApacheCase{
            .name = "Forms",
            .httpdConf = "Listen 80\n\tlisten   10.0.0.1:8080\nLISTEN 80\nListen 10.0.0.1:80 http\n"
                         "Listen www.example.com:81\n",
            .http = {"*=any:80", "10.0.0.1=10.0.0.1:8080", "10.0.0.1=10.0.0.1:80",
                     "www.example.com=any:81"}},
        ApacheCase{
            .name = "CommentsBlanksAndWholeWords",
            .httpdConf = "# Listen 1\n   #Listen 2\n\n \t \nListener 3\nListen4\nListen\t5\n",
            .http = {"*=any:5"}},
        // A line longer than one read is read as several lines.
        ApacheCase{.name = "LongLineIsSeveralLines",
                   .httpdConf = "#" + std::string(1022, 'x') + "Listen 9999\nListen 1\n",
                   .http = {"*=any:9999", "*=any:1"}},
        ApacheCase{.name = "PortWithoutDigits",
                   .httpdConf = "Listen 10.0.0.1:http\n",
                   .http = {"10.0.0.1=10.0.0.1:0"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PortDefault, ApacheCaseTest,
    ::testing::Values(
        ApacheCase{.name = "PortAlone", .httpdConf = "Port 8000\nPort 80\n", .http = {"*=any:80"}},
        ApacheCase{.name = "BindAddressGivesTheAddress",
                   .httpdConf = "BindAddress 10.0.0.7\nPort 80\n",
                   .http = {"10.0.0.7=10.0.0.7:80"}},
        ApacheCase{.name = "BindAddressStarKeepsAny",
                   .httpdConf = "Port 80\nBindAddress *\n",
                   .http = {"*=any:80"}},
        ApacheCase{.name = "ListenWinsOverPortAndBindAddress",
                   .httpdConf = "Port 80\nBindAddress 10.0.0.7\nListen 81\n",
                   .http = {"*=any:81"}},
        ApacheCase{.name = "PortZeroGivesNothing", .httpdConf = "Port 0\n"},
        ApacheCase{.name = "BindAddressAppliesToVirtualHostEntries",
                   .httpdConf = "<VirtualHost 10.0.0.1:8080>\nSSLDisable\n</VirtualHost>\nPort 80\n"
                                "BindAddress 10.0.0.7\n",
                   .environment = kVirtualHosts,
                   .http = {"10.0.0.7=10.0.0.7:8080/3", "10.0.0.7=10.0.0.7:80"}},
        ApacheCase{.name = "NoListenNoPortOnlySslDisableHosts",
                   .httpdConf = "<VirtualHost 10.0.0.1:80>\nSSLDisable\n</VirtualHost>\n"
                                "<VirtualHost 10.0.0.2:80>\nSSLEngine off\n</VirtualHost>\n",
                   .environment = kVirtualHosts,
                   .http = {"10.0.0.1=10.0.0.1:80/3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Skipping has to count nested sections: in the FOO row the first </IfDefine> closes the inner
// section, and "Listen 2" after it is still skipped. The name SSL matches in any case, so "ssl"
// drops port 5, while "!SSL" and "FOO" are read and give 4 and 6. "<IfDefine SSL" with no bracket
// after the word opens no section, which is why port 7 appears. A section that is never closed
// swallows the rest of the file.
INSTANTIATE_TEST_SUITE_P(
    SslSections, ApacheCaseTest,
    ::testing::Values(
        ApacheCase{.name = "StartSkipsSslSectionsAndIgnoresHosts",
                   .httpdConf = kSslSections,
                   .environment = {{"SSL_FACTOR", "START"}},
                   .http = {"*=any:80", "*=any:8443"}},
        ApacheCase{.name = "NoFactorIsLikeStart",
                   .httpdConf = kSslSections,
                   .http = {"*=any:80", "*=any:8443"}},
        // Sections are read, the host gives SSL and the third pass removes the
        // HTTP entry on the same endpoint.
        ApacheCase{.name = "OtherFactorReadsHosts",
                   .httpdConf = kSslSections,
                   .environment = kVirtualHosts,
                   .http = {"*=any:80"},
                   .ssl = {"_default_=any:443"}},
        ApacheCase{.name = "NestedSectionIsSkippedWithItsParent",
                   .httpdConf = "<IfDefine SSL>\n<IfDefine FOO>\nListen 1\n</IfDefine>\nListen 2\n"
                                "</IfDefine>\nListen 3\n",
                   .http = {"*=any:3"}},
        ApacheCase{.name = "NegatedAndOtherSectionsAreRead",
                   .httpdConf = "<IfDefine !SSL>\nListen 4\n</IfDefine>\n<IfDefine ssl>\nListen 5\n"
                                "</IfDefine>\n<IfDefine FOO>\nListen 6\n</IfDefine>\n",
                   .http = {"*=any:4", "*=any:6"}},
        ApacheCase{.name = "WordEndingTheLineIsIgnored",
                   .httpdConf = "<IfDefine SSL\nListen 7\n</IfDefine>\n",
                   .http = {"*=any:7"}},
        ApacheCase{.name = "UnterminatedSectionRunsToTheEnd",
                   .httpdConf = "Listen 8\n<IfDefine SSL>\nListen 9\n",
                   .http = {"*=any:8"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    VirtualHosts, ApacheCaseTest,
    ::testing::Values(
        ApacheCase{.name = "AddressWithoutPortIsAnyPort",
                   .httpdConf = "<VirtualHost 10.0.0.1>\n  SSLEngine on\n</VirtualHost>\n",
                   .environment = kVirtualHosts,
                   .ssl = {"10.0.0.1=10.0.0.1:-1"}},
        ApacheCase{.name = "StarStarIsEverything",
                   .httpdConf = "<VirtualHost *:*>\nsslengine ON\n</VirtualHost>\n",
                   .environment = kVirtualHosts,
                   .ssl = {"*=any:-1"}},
        ApacheCase{.name = "AngleBracketEndsTheAddress",
                   .httpdConf = "<VirtualHost 10.0.0.2>\nSSLEnable\n</VirtualHost>\n",
                   .environment = kVirtualHosts,
                   .ssl = {"10.0.0.2=10.0.0.2:-1"}},
        ApacheCase{
            .name = "BlanksAfterColonAndHostName",
            .httpdConf = "<VirtualHost www.example.com: 8443>\nSSLEngine on\n</VirtualHost>\n",
            .environment = kVirtualHosts,
            .ssl = {"www.example.com=any:8443"}},
        ApacheCase{
            .name = "SeveralAddressesTakeTheTextUpToTheColon",
            .httpdConf = "<VirtualHost 10.0.0.3 10.0.0.4:443>\nSSLEngine on\n</VirtualHost>\n",
            .environment = kVirtualHosts,
            .ssl = {"10.0.0.3 10.0.0.4=10.0.0.3:443"}},
        ApacheCase{
            .name = "RepeatedDirectiveIsOneEntry",
            .httpdConf = "<VirtualHost 10.0.0.5:443>\nSSLEnable\n#SSLEngine off\nSSLEngine on\n"
                         "</VirtualHost>\nSSLEngine on\n",
            .environment = kVirtualHosts,
            .ssl = {"10.0.0.5=10.0.0.5:443"}},
        ApacheCase{
            .name = "ClosingWithoutBracket",
            .httpdConf = "<VirtualHost 10.0.0.6:443>\n</VirtualHost\n<VirtualHost 10.0.0.7:444>\n"
                         "SSLEngine on\n</VirtualHost>\n",
            .environment = kVirtualHosts,
            .ssl = {"10.0.0.7=10.0.0.7:444"}},
        ApacheCase{.name = "UnterminatedBlockRunsToTheEnd",
                   .httpdConf = "<VirtualHost 10.0.0.8:443>\nListen 80\nSSLEngine on\n",
                   .environment = kVirtualHosts,
                   .ssl = {"10.0.0.8=10.0.0.8:443"}},
        ApacheCase{
            .name = "DuplicatesByConvertedAddress",
            .httpdConf =
                "Listen 443\nListen *:443\n<VirtualHost _default_:443>\nSSLEngine on\n"
                "</VirtualHost>\n<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"
                "<VirtualHost 10.0.0.9:80>\nSSLDisable\n</VirtualHost>\nListen 10.0.0.9:80\n",
            .environment = kVirtualHosts,
            .http = {"10.0.0.9=10.0.0.9:80/3"},
            .ssl = {"_default_=any:443"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each limit has its own number, so a result tells which line was taken. With no module file or
// with prefork the section lines are not looked at and the last MaxClients wins: 10, 150, 300,
// 400, then 500. Worker starts looking at its own <IfModule> line, so 10 and 150 are passed and
// 300 is the first hit. Perchild takes NumServers, 7.
const std::string kModuleLimits =
    "MaxClients 10\n"
    "<IfModule prefork.c>\n"
    "MaxClients 150\n"
    "</IfModule>\n"
    "<IfModule worker.c>\n"
    "StartServers 2\n"
    "</IfModule>\n"
    "MaxClients 300\n"
    "MaxClients 400\n"
    "<IfModule perchild.c>\n"
    "NumServers 7\n"
    "MaxClients 500\n"
    "</IfModule>\n";

// The last line of the name file chooses the model, with leading blanks and case ignored. A blank
// last line and a name such as "event" both select the threaded model but match no section, so
// maxProcesses stays at its default of 1 although the text holds several limits.
INSTANTIATE_TEST_SUITE_P(ProcessModels, ApacheCaseTest,
                         ::testing::Values(ApacheCase{.name = "NoModuleFileLastMaxClientsWins",
                                                      .httpdConf = kModuleLimits,
                                                      .maxProcesses = 500},
                                           ApacheCase{.name = "PreforkAnyCase",
                                                      .httpdConf = kModuleLimits,
                                                      .moduleFile = "PreFork\n",
                                                      .maxProcesses = 500},
                                           // The worker block's own closing line does not end it.
                                           ApacheCase{
                                               .name = "WorkerTakesTheFirstMaxClientsAfterItsLine",
                                               .httpdConf = kModuleLimits,
                                               .moduleFile = "worker\n",
                                               .type = ServerModel::kThreadedWorkers,
                                               .maxProcesses = 300},
                                           ApacheCase{.name = "LastLineOfTheModuleFileDecides",
                                                      .httpdConf = kModuleLimits,
                                                      .moduleFile = "worker\n  perchild\n",
                                                      .type = ServerModel::kThreadedWorkers,
                                                      .maxProcesses = 7},
                                           ApacheCase{.name = "EmptyLastLineIsAThreadedModel",
                                                      .httpdConf = kModuleLimits,
                                                      .moduleFile = "prefork\n\n",
                                                      .type = ServerModel::kThreadedWorkers},
                                           ApacheCase{.name = "UnknownModelTakesNoLimit",
                                                      .httpdConf = kModuleLimits,
                                                      .moduleFile = "event\n",
                                                      .type = ServerModel::kThreadedWorkers}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    GlobalSsl, ApacheCaseTest,
    ::testing::Values(
        ApacheCase{.name = "IbmMovesUnmarkedEntriesToSsl",
                   .httpdConf = "SSLEnable\nListen 443\n<VirtualHost 10.0.0.1:80>\nSSLDisable\n"
                                "</VirtualHost>\nListen 10.0.0.2:81\n",
                   .environment = kIbm,
                   .http = {"10.0.0.1=10.0.0.1:80/3"},
                   .ssl = {"*=any:443", "10.0.0.2=10.0.0.2:81"}},
        ApacheCase{.name = "IbmLaterSslDisableTurnsItOff",
                   .httpdConf = "SSLEnable\nSSLDisable\nListen 443\n",
                   .environment = kIbm,
                   .http = {"*=any:443"}},
        // IBM reads virtual hosts whatever SSL_FACTOR says.
        ApacheCase{.name = "IbmReadsHostsEvenWithStart",
                   .httpdConf = "<VirtualHost 10.0.0.1:443>\nSSLEnable\n</VirtualHost>\n",
                   .environment = {{"WEB_SERVER", "ibm_apache"}, {"SSL_FACTOR", "start"}},
                   .ssl = {"10.0.0.1=10.0.0.1:443"}},
        ApacheCase{.name = "NotIbmIgnoresTopLevelSslEnable",
                   .httpdConf = "SSLEnable\nListen 443\n",
                   .environment = kVirtualHosts,
                   .http = {"*=any:443"}},
        ApacheCase{.name = "ThreadedIbmDoesNotSeeSslEnable",
                   .httpdConf = "SSLEnable\nListen 443\n",
                   .environment = kIbm,
                   .moduleFile = "worker\n",
                   .http = {"*=any:443"},
                   .type = ServerModel::kThreadedWorkers}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole log is compared, including order, trailing blanks and tabs, so a new, dropped or
// reworded message on this path has to be changed here as well.
TEST_F(ApacheReaderTest, LogsTheRunWordForWord) {
  LogWatch log;
  run("Listen 80\n", {}, std::nullopt);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "Web server is apache", "Apache WebServerType = 0 ",
          " cannot find NUM_SEMAPHORES env-varible", "cannot find REQUEST_INTERVAL env-var",
          "The file " + root.path() + "/logs/.vostrel_info cannot be read ",
          "This is apache server version 1.3.x",
          "numHttpPort = 1  sslNumHttpPort = 0 isIBMHTTPserver = 0 \t\t\tglobalSSLEnable = 0 ",
          std::string("After check numHttpPort = 1  sslNumHttpPort = 0 \t\t isIBMHTTPserver = 0 ") +
              "globalSSLEnable = 0 "}));
  // With NUM_SEMAPHORES and REQUEST_INTERVAL both unset, -1 and 5 are the values left in place;
  // the matching log lines are expected above.
  EXPECT_EQ(serverIdentity.numSemaphores, -1);
  EXPECT_EQ(requestInterval.load(), 5);
}

// Two readings that differ in the last module name. The first ends on "worker", so the top-level
// SSLEnable goes unseen and globalSSLEnable is logged as 0; the second has "prefork" and performs
// the global step. The number after a module name in the log is its length: "prefork:7",
// "worker:6". A module file also changes the logged version from 1.3.x to 2.x.
TEST_F(ApacheReaderTest, LogsModuleNamesModuleLineAndGlobalSsl) {
  LogWatch log;
  run("SSLEnable\nListen 443\n  <IfModule worker.c>\nMaxClients 64\n",
      {{"WEB_SERVER", "ibm_apache"}, {"NUM_SEMAPHORES", "4"}, {"REQUEST_INTERVAL", "9"}},
      std::string("prefork\nworker\n"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "Web server is ibm_apache", "This is an IBM HTTP Server ",
          "The apache module is prefork:7", "The apache module is worker:6",
          "This is apache server version 2.x", "  <IfModule worker.c>",
          "Got the module entry here ..",
          "numHttpPort = 1  sslNumHttpPort = 0 isIBMHTTPserver = 1 \t\t\tglobalSSLEnable = 0 ",
          std::string("After check numHttpPort = 1  sslNumHttpPort = 0 \t\t isIBMHTTPserver = 1 ") +
              "globalSSLEnable = 0 "}));
  EXPECT_EQ(serverIdentity.numSemaphores, 4);
  EXPECT_EQ(requestInterval.load(), 9);
  // 64 stands inside the worker section, which is never closed here; the limit is taken all the
  // same.
  EXPECT_EQ(serverIdentity.maxNumProcess, 64);

  // The first reading leaves its results in process-wide state. Clearing it makes the second start
  // as a new process would, so its counts cannot come from the first.
  resetServerInfoForTests();
  LogWatch second;
  run("SSLEnable\nListen 443\n", {{"WEB_SERVER", "ibm_apache"}}, std::string("prefork\n"));
  std::vector<std::string> lines = second.lines();
  // Must stop the test when it fails, because end() - 3 on the next line is undefined for a
  // shorter vector.
  ASSERT_GE(lines.size(), 3u);
  lines.erase(lines.begin(), lines.end() - 3);
  // The counts before and after show the move: 1 HTTP and 0 SSL entries become 0 and 1, as the
  // single "Listen 443" changes tables.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "numHttpPort = 1  sslNumHttpPort = 0 isIBMHTTPserver = 1 \t\t\tglobalSSLEnable = 1 ",
          "This is IBM HTTP Server GlobalSSLEnabled ..",
          std::string("After check numHttpPort = 0  sslNumHttpPort = 1 \t\t isIBMHTTPserver = 1 ") +
              "globalSSLEnable = 1 "}));
}

// Sets the environment itself instead of calling run(), which would write the very httpd.conf that
// has to be absent. The open failure must be the last line logged, so neither of the two count
// messages may follow it.
TEST_F(ApacheReaderTest, MissingConfigurationStopsBeforeTheCounts) {
  LogWatch log;
  root.write("logs/.vostrel_info", "prefork\n");
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  std::vector<std::string> lines = log.lines();
  // back() on an empty vector is undefined, hence the fatal check before it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Could not open Apache config file! " + root.path() +
                              "/conf/httpd.conf: No such file or directory");
  EXPECT_EQ(serverIdentity.numHttpPort + serverIdentity.sslNumHttpPort, 0);
  EXPECT_EQ(serverIdentity.maxNumProcess, 1);
}

// Fills both tables past their size of 10. Ports 1 to 12 fill the HTTP table with 1 to 10 and lose
// 11 and 12. The six hosts then occupy SSL entries 0 to 5, and the global step has 10 - 6 = 4
// places left, for ports 1 to 4. The other six are dropped with a log line each and do not remain
// as HTTP entries.
TEST_F(ApacheReaderTest, ManyEndpointsStayInsideTheTables) {
  std::string conf = "SSLEnable\n";
  for (int port = 1; port <= 12; ++port) conf += "Listen " + std::to_string(port) + "\n";
  // Six different addresses, so that the duplicate passes cannot merge them and free places in the
  // SSL table.
  for (int i = 1; i <= 6; ++i) {
    conf += "<VirtualHost 10.0.0." + std::to_string(i) + ":443>\nSSLEnable\n</VirtualHost>\n";
  }
  LogWatch log;
  run(conf, kIbm, std::nullopt);
  // 10 HTTP entries (two dropped) and 6 SSL; the global step finds room for 4.
  EXPECT_EQ(serverIdentity.numHttpPort, 0);
  // Fatal on purpose: the next two checks index entries 6 and 9, which exist only if the table is
  // full.
  ASSERT_EQ(serverIdentity.sslNumHttpPort, kMaxEndpoints);
  EXPECT_EQ(sslEntries()[6], "*=any:1");
  EXPECT_EQ(sslEntries()[9], "*=any:4");
  EXPECT_TRUE(log.contains("endpoint table full, *:11 dropped"));
  EXPECT_TRUE(log.contains("endpoint table full, *:12 dropped"));
  for (int port = 5; port <= 10; ++port) {
    EXPECT_TRUE(log.contains("endpoint table full, *:" + std::to_string(port) + " dropped"));
  }
}

// Cuts the address text and nothing else: of 70 letters 49 are kept, while the ports behind the
// full text, 80 and 443, are still found. Listen and <VirtualHost> take the same limit.
TEST_F(ApacheReaderTest, LongAddressTextsAreCut) {
  std::string host(70, 'a');
  LogWatch log;
  run("Listen " + host + ":80\n<VirtualHost " + host + ":443>\nSSLEngine on\n</VirtualHost>\n",
      kVirtualHosts, std::nullopt);
  std::string cut(49, 'a');
  EXPECT_EQ(httpEntries(), Entries{cut + "=any:80"});
  EXPECT_EQ(sslEntries(), Entries{cut + "=any:443"});
  EXPECT_TRUE(log.contains("address text " + cut + "... cut to 49 characters"));
}

// Rows are filled by position, so the order of these members must match the rows below. An empty
// user or group means that none was kept.
struct WorkerCase {
  const char* name;
  std::string lines;
  Environment environment;
  const char* user;
  const char* group;
};

class WorkerIdentityTest : public ApacheReaderTest,
                           public ::testing::WithParamInterface<WorkerCase> {};

// Compares with EXPECT_STREQ because the two fields are C strings, for which EXPECT_EQ would
// compare addresses.
TEST_P(WorkerIdentityTest, KeepsUserAndGroupExpanded) {
  const WorkerCase& c = GetParam();
  run(c.lines, c.environment, std::nullopt);
  EXPECT_STREQ(serverIdentity.workerUser, c.user);
  EXPECT_STREQ(serverIdentity.workerGroup, c.group);
}

// Names in ${...} are replaced from the environment, inside a longer word too: "a", "x" and "b"
// give "axb". An undefined name stays as written, and quotes around a value are removed. A value
// that is too long, here 300 letters, leaves the user empty instead of shortened, unlike the
// address texts above, since a shortened name could be that of another account.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerIdentityTest,
    ::testing::Values(
        WorkerCase{"Plain", "User www-data\nGroup www-data\n", {}, "www-data", "www-data"},
        WorkerCase{"FromTheEnvironment",
                   "User ${VOSTREL_TEST_USER}\nGroup \"${VOSTREL_TEST_GROUP}\"\n",
                   {{"VOSTREL_TEST_USER", "daemon"}, {"VOSTREL_TEST_GROUP", "adm"}},
                   "daemon",
                   "adm"},
        WorkerCase{"UndefinedNameIsKept",
                   "User ${VOSTREL_TEST_UNDEFINED}\n",
                   {},
                   "${VOSTREL_TEST_UNDEFINED}",
                   ""},
        WorkerCase{"PiecesAroundAName",
                   "User a${VOSTREL_TEST_USER}b\n",
                   {{"VOSTREL_TEST_USER", "x"}},
                   "axb",
                   ""},
        WorkerCase{"LastLineWins", "User one\nUser two\n", {}, "two", ""},
        WorkerCase{"TooLongIsUnset",
                   "User ${VOSTREL_TEST_USER}\n",
                   {{"VOSTREL_TEST_USER", std::string(300, 'u')}},
                   "",
                   ""},
        WorkerCase{"NotConfigured", "Listen 80\n", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
