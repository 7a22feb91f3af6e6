// apache_module_test.cc -- the Apache module's copy of the identification and
// of the Apache reader (built against the module's copy of the shared code).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/discovery/apache_conf.h"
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

// Stops the build if the headers come from the other copy of the shared code, whose defaults and
// rules differ from those expected here.
static_assert(kModule, "this test must link the module's copy of the shared code");

class ModuleReaderTest : public testing::ReaderTest {
 protected:
  // Runs with WEB_SERVER_ROOT at the test root unless `environment` says more.
  void run(const std::string& httpdConf, const Environment& environment,
           const std::optional<std::string>& moduleFile) {
    root.write("conf/httpd.conf", httpdConf);
    if (moduleFile) root.write("logs/.vostrel_info", *moduleFile);
    Environment all = environment;
    all.emplace("WEB_SERVER_ROOT", root.path());
    setReaderEnvironment(all);
    getWebServerInfo();
  }
};

TEST_F(ModuleReaderTest, StartUpRootComesBeforeTheEnvironment) {
  ServerRoot other;
  other.write("conf/httpd.conf", "Listen 81\n");
  root.write("conf/httpd.conf", "Listen 80\n");
  ASSERT_TRUE(keepModuleServerRoot(root.path().c_str()));
  setReaderEnvironment({{"WEB_SERVER_ROOT", other.path()}, {"WEB_SERVER", "netscape"}});
  getWebServerInfo();
  EXPECT_EQ(std::string(serverIdentity.rootDir), root.path() + "/");
  EXPECT_EQ(httpEntries(), Entries{"*=any:80"});
  EXPECT_EQ(webServerType.load(), ServerModel::kOneSlotWorkers);  // WEB_SERVER is not read

  resetServerInfoForTests();
  setReaderEnvironment({{"WEB_SERVER_ROOT", other.path()}});
  getWebServerInfo();
  EXPECT_EQ(httpEntries(), Entries{"*=any:81"});
}

TEST_F(ModuleReaderTest, WithoutAnyRootItReturnsSilently) {
  root.write("conf/httpd.conf", "Listen 80\n");
  setReaderEnvironment({{"WEB_SERVER", "apache"}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(serverIdentity.numHttpPort, 0);
  EXPECT_STREQ(serverIdentity.rootDir, "");
  setenv("WEB_SERVER_ROOT", root.path().c_str(), 1);
  getWebServerInfo();  // the run is used up
  EXPECT_EQ(serverIdentity.numHttpPort, 0);
}

TEST_F(ModuleReaderTest, EnvironmentDefaultsDiffer) {
  requestInterval.store(9);
  LogWatch log;
  run("<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\nListen 80\n", {{"NUM_SEMAPHORES", "4"}},
      std::nullopt);
  EXPECT_EQ(serverIdentity.numSemaphores, 1);
  EXPECT_EQ(requestInterval.load(), 5);
  // No SSL_FACTOR: the module reads virtual hosts.
  EXPECT_EQ(sslEntries(), Entries{"*=any:443"});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "The file " + root.path() + "/logs/.vostrel_info cannot be read ",
                "This is apache server version 1.3.x(or apache2.0 with prefork module"}));
}

TEST_F(ModuleReaderTest, StartFactorSkipsSslSections) {
  // With the factor "start" the IfDefine SSL section is passed over, so 443 is missing even from
  // the plain entries.
  run("Listen 80\n<IfDefine SSL>\nListen 443\n</IfDefine>\n",
      {{"SSL_FACTOR", "start"}, {"REQUEST_INTERVAL", "3"}}, std::nullopt);
  EXPECT_EQ(httpEntries(), Entries{"*=any:80"});
  EXPECT_EQ(requestInterval.load(), 3);
}

// Only "SSLEngine on" counts; no marks, no global SSL step, no count lines.
TEST_F(ModuleReaderTest, OnlySslEngineAddsAndNoIbmHandling) {
  LogWatch log;
  run("SSLEnable\nListen 443\nListen 443\n"
      "<VirtualHost 10.0.0.1:80>\nSSLDisable\nSSLEnable\n</VirtualHost>\n"
      "<VirtualHost 10.0.0.2:443>\nSSLEngine on\n</VirtualHost>\n",
      {{"WEB_SERVER", "ibm_apache"}}, std::nullopt);
  EXPECT_EQ(httpEntries(), Entries{"*=any:443"});
  EXPECT_EQ(sslEntries(), Entries{"10.0.0.2=10.0.0.2:443"});
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("numHttpPort"), std::string::npos) << line;
    EXPECT_EQ(line.find("GlobalSSLEnabled"), std::string::npos) << line;
  }
}

struct LimitCase {
  const char* name;
  std::optional<std::string> moduleFile;
  ServerModel type;
  int maxProcesses;
};

class ModuleLimitTest : public ModuleReaderTest, public ::testing::WithParamInterface<LimitCase> {};

// Every MaxClients line counts; perchild's NumServers after its module line
// counts too, whichever comes last.
TEST_P(ModuleLimitTest, LastLimitWins) {
  const LimitCase& c = GetParam();
  run("MaxClients 10\n<IfModule worker.c>\nMaxClients 20\n</IfModule>\n"
      "<IfModule perchild.c>\nMaxClients 30\nNumServers 7\n</IfModule>\nNumServers 8\n",
      {}, c.moduleFile);
  EXPECT_EQ(webServerType.load(), c.type);
  EXPECT_EQ(serverIdentity.maxNumProcess, c.maxProcesses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleLimitTest,
    ::testing::Values(LimitCase{"NoModuleFile", std::nullopt, ServerModel::kOneSlotWorkers, 30},
                      LimitCase{"Worker", "worker\n", ServerModel::kThreadedWorkers, 30},
                      LimitCase{"Perchild", "perchild\n", ServerModel::kThreadedWorkers, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleReaderTest, ModuleLineIsLoggedAfterItsHeading) {
  LogWatch log;
  run("<IfModule perchild.c>\nNumServers 4\n", {{"SSL_FACTOR", "x"}}, std::string("perchild\n"));
  EXPECT_EQ(serverIdentity.maxNumProcess, 4);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "The apache module is perchild:8");
  EXPECT_EQ(lines[1], "This is apache server version 2.x");
  EXPECT_EQ(lines[2], "Type of module installed  ..");
  EXPECT_EQ(lines[3], "<IfModule perchild.c>");
}

TEST_F(ModuleReaderTest, PortDefaultAndDuplicatesAsInTheShim) {
  run("Port 80\nBindAddress 10.0.0.7\n<VirtualHost 10.0.0.7:80>\nSSLEngine on\n</VirtualHost>\n"
      "<VirtualHost 10.0.0.7:80>\nSSLEngine on\n</VirtualHost>\n",
      {}, std::nullopt);
  EXPECT_EQ(httpEntries(), Entries{});
  EXPECT_EQ(sslEntries(), Entries{"10.0.0.7=10.0.0.7:80"});
}

}  // namespace
}  // namespace vostrel
