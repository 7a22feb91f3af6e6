// lighttpd_conf_test.cc -- the lighttpd reader: the main socket, socket
// blocks, SSL, includes, the worker identity and the process model, and
// Debian's stock lighttpd configuration.
#include "common/discovery/lighttpd_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;
using testing::httpEntries;
using testing::LogWatch;
using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::ServerRoot;
using testing::setReaderEnvironment;
using testing::sslEntries;
using Entries = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Runs the web server identification against lighttpd configurations written into a temporary root
// and checks the globals it leaves: endpoint tables, worker identity, server type and process
// limit. Each case describes the files and the expected results; the fixture's run() sets the
// environment and calls getWebServerInfo. Files have to be in place before run(), and a LogWatch
// has to exist before it to see its messages. Two further tests cover a file that includes itself
// and Debian's stock configuration, which is read from another path.
struct LighttpdCase {
  const char* name = "";
  Files files = {};  // below the root; conf/lighttpd.conf is the main file
  Entries http = {};
  Entries ssl = {};
  std::string user = "";
  int type = 1;
  int maxProcesses = 1;
  std::vector<std::string> logged = {};
};

class LighttpdReaderTest : public testing::ReaderTest {
 protected:
  LighttpdReaderTest() : ReaderTest("lighttpd") {}
};

class LighttpdCaseTest : public LighttpdReaderTest,
                         public ::testing::WithParamInterface<LighttpdCase> {};

TEST_P(LighttpdCaseTest, ReadsTheSockets) {
  const LighttpdCase& c = GetParam();
  for (const auto& [name, content] : c.files) root.write(name, content);
  LogWatch log;
  const ServerIdentity found = read(getLighttpdConfigInfo);
  EXPECT_EQ(httpEntries(found), c.http);
  EXPECT_EQ(sslEntries(found), c.ssl);
  EXPECT_EQ(std::string(found.workerUser), c.user);
  EXPECT_EQ(found.maxNumProcess, c.maxProcesses);
  // The identification keeps what the reader returns, and the model.
  run();
  EXPECT_EQ(testing::summary(serverIdentity), testing::summary(found));
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(c.type));
  for (const auto& text : c.logged) EXPECT_TRUE(log.contains(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, LighttpdCaseTest,
    ::testing::Values(
        LighttpdCase{.name = "DefaultPortAnyAddress",
                     .files = {{"conf/lighttpd.conf", "server.document-root = \"/x\"\n"}},
                     .http = {"*=any:80"}},
        LighttpdCase{.name = "PortBindAndUser",
                     .files = {{"conf/lighttpd.conf",
                                "server.port = 8080\nserver.bind = \"127.0.0.1\"\n"
                                "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n"
                                "server.modules = ( \"mod_a\",\n \"mod_b\", )\n"}},
                     .http = {"127.0.0.1=127.0.0.1:8080"},
                     .user = "www-data"},
        LighttpdCase{.name = "SocketBlocksAndSsl",
                     .files = {{"conf/lighttpd.conf",
                                "server.port = 8080\n"
                                "$SERVER[\"socket\"] == \":8443\" {\n ssl.engine = \"enable\"\n"
                                " ssl.pemfile = \"/x.pem\"\n}\n"
                                "$SERVER[\"socket\"] == \"127.0.0.1:8081\" { }\n"
                                "$SERVER[\"socket\"] == \"[::]:8080\" { }\n"
                                "$SERVER[\"socket\"] == \"/run/l.sock\" { }\n"
                                "$HTTP[\"host\"] == \"a.test\" { ssl.engine = \"enable\" }\n"}},
                     .http = {"*=any:8080", "127.0.0.1=127.0.0.1:8081"},
                     .ssl = {"*=any:8443"}},
        LighttpdCase{.name = "TopLevelSslHoldsForBlocksThatDoNotSayOtherwise",
                     .files = {{"conf/lighttpd.conf",
                                "server.port = 443\nssl.engine = \"enable\"\n"
                                "$SERVER[\"socket\"] == \":8443\" { }\n"
                                "$SERVER[\"socket\"] == \":8080\" { ssl.engine = \"disable\" }\n"}},
                     .http = {"*=any:8080"},
                     .ssl = {"*=any:443", "*=any:8443"}},
        LighttpdCase{.name = "MaxWorkerIsTheForkingModel",
                     .files = {{"conf/lighttpd.conf", "server.max-worker = 4\nserver.port = 81\n"}},
                     .http = {"*=any:81"},
                     .type = 2,
                     .maxProcesses = 4},
        LighttpdCase{.name = "IncludesVariablesAndNestedConditions",
                     .files = {{"conf/lighttpd.conf",
                                "var.confdir = \"conf-enabled\"\n"
                                "include var.confdir + \"/*.conf\"\n"
                                "include_shell \"/bin/echo server.port = 9\"\n"
                                "$HTTP[\"host\"] =~ \"^a\" {\n $HTTP[\"url\"] =~ \"^/x\" { }\n"
                                "} else $HTTP[\"host\"] == \"b\" { url.redirect = ( \"^/(.*)\" => "
                                "\"/$1\" ) } else { }\n"
                                "server.port = 8080 # comment\n"},
                               {"conf/conf-enabled/10-a.conf",
                                "$SERVER[\"socket\"] == \":8443\" { ssl.engine = \"enable\" }\n"},
                               {"conf/conf-enabled/20-b.conf", "server.username = \"web\"\n"}},
                     .http = {"*=any:8080"},
                     .ssl = {"*=any:8443"},
                     .user = "web",
                     .logged = {"lighttpd include_shell \"/bin/echo server.port = 9\" not run; its "
                                "output is not read"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LighttpdReaderTest, CycleIsRefused) {
  // The included name is relative, yet the expected message has the full path, so the name is
  // resolved against the including file's directory before the cycle check. The port set ahead of
  // the refused include is still in effect.
  root.write("conf/lighttpd.conf", "server.port = 8080\ninclude \"lighttpd.conf\"\n");
  LogWatch log;
  run();
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_TRUE(log.contains("include " + root.path() +
                           "/conf/lighttpd.conf refused: it would include itself"));
}

TEST_F(LighttpdReaderTest, DebianStockConfiguration) {
  fs::copy(VOSTREL_DISCOVERY_FIXTURES "/debian-lighttpd", root.path() + "/etc",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string text;
  {
    std::ifstream in(root.path() + "/etc/lighttpd.conf");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t at = text.find("/etc/lighttpd/"); at != std::string::npos;
       at = text.find("/etc/lighttpd/", at)) {
    text.replace(at, 14, root.path() + "/etc/");
  }
  root.write("etc/lighttpd.conf", text +
                                      "$SERVER[\"socket\"] == \":8443\" {\n"
                                      "  ssl.engine = \"enable\"\n}\n");
  run({{"VOSTREL_SERVER_CONFIG", root.path() + "/etc/lighttpd.conf"}});
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_EQ(sslEntries(), Entries({"*=any:8443"}));
  EXPECT_EQ(std::string(serverIdentity.workerUser), "www-data");
  EXPECT_EQ(std::string(serverIdentity.workerGroup), "www-data");
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(1));
}

}  // namespace
}  // namespace vostrel
