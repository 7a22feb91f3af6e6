// server_info_test.cc -- identification of the server family and root from
// the environment, and the once-per-process guard.
#include "common/discovery/server_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_root.h"
#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

using testing::httpEntries;
using testing::LogWatch;
using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::ServerRoot;
using testing::setReaderEnvironment;

// Runs getWebServerInfo() against a prepared environment and configuration files under the
// fixture's root, then checks the globals it fills (webServerType, serverFamily, rootDir and the
// port entries) and the lines it logs. Files and variables must be in place before the first call,
// because one call uses up the process's only reading, even when it fails. A test that needs a
// second reading calls resetServerInfoForTests() in between.
class ServerInfoTest : public testing::ReaderTest {};

// The first call stops at the missing WEB_SERVER but still counts as the one reading, so
// completing the environment afterwards has no effect.
TEST_F(ServerInfoTest, MissingWebServerLogsAndUsesUpTheRun) {
  root.write("conf/httpd.conf", "Listen 80\n");
  setReaderEnvironment({{"WEB_SERVER_ROOT", root.path()}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Error: Environment variable WEB_SERVER not defined"}));
  // Adds only the missing variable; WEB_SERVER_ROOT is still set, so the environment is now
  // complete and only the guard can stop the second call.
  setenv("WEB_SERVER", "apache", 1);
  getWebServerInfo();  // the guard was set before the variable was tested
  // A reading would have found "Listen 80" and made this 1.
  EXPECT_EQ(numHttpPort, 0);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_STREQ(rootDir, "");
}

// The family is matched and its model stored before the root is looked up, so the type survives
// the failure. The mixed-case "NetScape" also shows that matching ignores case while the log keeps
// the spelling given.
TEST_F(ServerInfoTest, MissingRootKeepsTheTypeAndReadsNothing) {
  setReaderEnvironment({{"WEB_SERVER", "NetScape"}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(webServerType.load(), ServerModel::kThreadedListener);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Web server is NetScape",
                                      "Error: Environment variable WEB_SERVER_ROOT not defined"}));
  // Root and port file are both supplied now, so a count still at 0 and a log still at two lines
  // can only come from the guard.
  setenv("WEB_SERVER_ROOT", root.path().c_str(), 1);
  root.write("config/magnus.conf", "Port 80\n");
  getWebServerInfo();
  EXPECT_EQ(numHttpPort, 0);
  EXPECT_EQ(log.lines().size(), 2u);
}

struct FamilyCase {
  const char* name;
  const char* webServer;
  ServerModel expectedType;
  // Compared with the start of the log only; lines that follow are ignored. The match is exact, so
  // trailing spaces in the expected text count.
  std::vector<std::string> expectedFirstLines;
};

class FamilyTest : public ServerInfoTest, public ::testing::WithParamInterface<FamilyCase> {};

// Each family reads its own files: an Apache reading finds the Listen line,
// the Netscape reading the Port line.
TEST_P(FamilyTest, SelectsTypeAndReader) {
  const FamilyCase& c = GetParam();
  root.write("conf/httpd.conf", "Listen 8080\n");
  root.write("config/magnus.conf", "Port 9090\n");
  setReaderEnvironment({{"WEB_SERVER", c.webServer},
                        {"WEB_SERVER_ROOT", root.path()},
                        {"NUM_SEMAPHORES", "2"},
                        {"REQUEST_INTERVAL", "5"}});
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(webServerType.load(), c.expectedType);
  std::vector<std::string> lines = log.lines();
  // Must come before the resize, which would otherwise pad a short log with empty strings and hide
  // how many lines were really written.
  ASSERT_GE(lines.size(), c.expectedFirstLines.size());
  lines.resize(c.expectedFirstLines.size());
  EXPECT_EQ(lines, c.expectedFirstLines);
  EXPECT_EQ(httpEntries(), std::vector<std::string>{c.expectedType == ServerModel::kThreadedListener
                                                        ? "*=any:9090"
                                                        : "*=any:8080"});
}

// The last two cases fall back to the one-slot model and the Apache files. "apache2" is there
// because names are matched whole: it is treated like "tomcat", not like "apache".
INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyTest,
    ::testing::Values(FamilyCase{"IbmInCapitals",
                                 "IBM_APACHE",
                                 ServerModel::kOneSlotWorkers,
                                 {"Web server is IBM_APACHE", "This is an IBM HTTP Server "}},
                      FamilyCase{"Apache",
                                 "apache",
                                 ServerModel::kOneSlotWorkers,
                                 {"Web server is apache", "Apache WebServerType = 0 "}},
                      FamilyCase{"NetscapeInCapitals",
                                 "NETSCAPE",
                                 ServerModel::kThreadedListener,
                                 {"Web server is NETSCAPE", "This is a Iplanet4.0"}},
                      FamilyCase{"Unrecognised",
                                 "tomcat",
                                 ServerModel::kOneSlotWorkers,
                                 {"Web server is tomcat"}},
                      FamilyCase{"PrefixIsNotAWord",
                                 "apache2",
                                 ServerModel::kOneSlotWorkers,
                                 {"Web server is apache2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// nginx and lighttpd (any case) are families of their own: their files, their models.
TEST_F(ServerInfoTest, NginxAndLighttpdReadTheirOwnFiles) {
  // All four configurations exist at once, each with its own port, so the single entry found tells
  // which file was read: 7070 can only come from nginx.conf.
  root.write("conf/httpd.conf", "Listen 8080\n");
  root.write("config/magnus.conf", "Port 9090\n");
  root.write("conf/nginx.conf", "http { server { listen 7070; } }\n");
  root.write("conf/lighttpd.conf", "server.port = 6060\n");
  struct Family {
    const char* webServer;
    // The ServerModel as a plain number, so renumbering the enumerators breaks this test.
    int type;
    const char* entry;
  };
  for (const Family& f : {Family{"NGINX", 2, "*=any:7070"}, Family{"Lighttpd", 1, "*=any:6060"}}) {
    // Without the reset the guard would turn the second pass into a no-op, and lighttpd would
    // still show nginx's 7070.
    resetServerInfoForTests();
    setReaderEnvironment({{"WEB_SERVER", f.webServer}, {"WEB_SERVER_ROOT", root.path()}});
    getWebServerInfo();
    EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(f.type)) << f.webServer;
    EXPECT_EQ(httpEntries(), std::vector<std::string>{f.entry}) << f.webServer;
  }
}

// The family each reading names for the agent, from what it read.
struct FamilyNameCase {
  const char* name;
  const char* webServer;
  // Pairs of path relative to the root and content, written before the reading.
  std::vector<std::pair<std::string, std::string>> files;
  const char* family;
};

class FamilyNameTest : public ServerInfoTest,
                       public ::testing::WithParamInterface<FamilyNameCase> {};

TEST_P(FamilyNameTest, NamesTheFamilyItRead) {
  const FamilyNameCase& c = GetParam();
  for (const auto& [path, content] : c.files) root.write(path, content);
  setReaderEnvironment({{"WEB_SERVER", c.webServer}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  EXPECT_STREQ(serverFamily, c.family);
}

// Some names depend on more than WEB_SERVER. Adding config/server.xml turns "netscape" into
// "iplanet6", and for "apache" the text in logs/.vostrel_info decides: "event" gives
// "apache2-event", "NONE" gives "apache13". For "ibm_apache" the result is "ibm" even though that
// file says "prefork".
INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyNameTest,
    ::testing::Values(
        FamilyNameCase{"Netscape", "netscape", {{"config/magnus.conf", "Port 80\n"}}, "netscape"},
        FamilyNameCase{"Iplanet6",
                       "netscape",
                       {{"config/magnus.conf", "Port 80\n"}, {"config/server.xml", "<x/>\n"}},
                       "iplanet6"},
        FamilyNameCase{
            "Nginx", "nginx", {{"conf/nginx.conf", "http { server { listen 7070; } }\n"}}, "nginx"},
        FamilyNameCase{
            "Lighttpd", "lighttpd", {{"conf/lighttpd.conf", "server.port = 6060\n"}}, "lighttpd"},
        FamilyNameCase{"Apache2Event",
                       "apache",
                       {{"conf/httpd.conf", "Listen 80\n"}, {"logs/.vostrel_info", "event\n"}},
                       "apache2-event"},
        FamilyNameCase{"Apache13",
                       "apache",
                       {{"conf/httpd.conf", "Listen 80\n"}, {"logs/.vostrel_info", "NONE\n"}},
                       "apache13"},
        FamilyNameCase{"Ibm",
                       "ibm_apache",
                       {{"conf/httpd.conf", "Listen 80\n"}, {"logs/.vostrel_info", "prefork\n"}},
                       "ibm"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown names read the Apache configuration and log only their name.
TEST_F(ServerInfoTest, UnrecognisedNameLogsOnlyItsNameBeforeTheApacheReading) {
  // No logs/.vostrel_info is written, so the Apache reading's complaint about it comes straight
  // after the name, which proves that no family line stands between them.
  root.write("conf/httpd.conf", "Listen 8080\n");
  setReaderEnvironment({{"WEB_SERVER", "tomcat"},
                        {"WEB_SERVER_ROOT", root.path()},
                        {"NUM_SEMAPHORES", "2"},
                        {"REQUEST_INTERVAL", "5"}});
  LogWatch log;
  getWebServerInfo();
  std::vector<std::string> lines = log.lines();
  // Stops the test before lines[1] could index past the end.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Web server is tomcat");
  EXPECT_EQ(lines[1], "The file " + root.path() + "/logs/.vostrel_info cannot be read ");
}

struct RootCase {
  const char* name;
  std::string root;
  std::string expected;
};

class RootDirTest : public ServerInfoTest, public ::testing::WithParamInterface<RootCase> {};

// rootDir is filled from the variable alone, so no files are written under these roots.
TEST_P(RootDirTest, EndsInOneSlash) {
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", GetParam().root}});
  getWebServerInfo();
  EXPECT_EQ(std::string(rootDir), GetParam().expected);
}

// A slash is added only when the value lacks one. An empty value is not a missing one: it gives
// "/" rather than the "not defined" error.
INSTANTIATE_TEST_SUITE_P(Cases, RootDirTest,
                         ::testing::Values(RootCase{"WithoutSlash", "/srv/www", "/srv/www/"},
                                           RootCase{"WithSlash", "/srv/www/", "/srv/www/"},
                                           RootCase{"Empty", "", "/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerInfoTest, RootTooLongForTheBufferIsRefused) {
  root.write("conf/httpd.conf", "Listen 80\n");
  // The padding alone is kRootDirSize characters, so the value cannot fit however short the
  // temporary path is. Repeated slashes still name the same directory, so a root cut to size could
  // still lead to httpd.conf and count a port.
  std::string longRoot = root.path() + std::string(kRootDirSize, '/');
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", longRoot}});
  LogWatch log;
  getWebServerInfo();
  // The value is refused whole: nothing is copied, not even a shortened root.
  EXPECT_STREQ(rootDir, "");
  EXPECT_EQ(numHttpPort, 0);
  // The message gives the full length of the value, not the size of the buffer.
  EXPECT_TRUE(log.contains("Error: server root of " + std::to_string(longRoot.size()) +
                           " characters is too long"));
}

TEST_F(ServerInfoTest, SecondCallChangesNothing) {
  root.write("conf/httpd.conf", "Listen 80\n");
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  // Without a successful first reading, the checks below would prove nothing about the second
  // call.
  ASSERT_EQ(numHttpPort, 1);
  // A second reading would replace port 80 with 81 and 82.
  root.write("conf/httpd.conf", "Listen 81\nListen 82\n");
  // Created after the first call, so any line it holds comes from the second.
  LogWatch log;
  getWebServerInfo();
  EXPECT_EQ(httpEntries(), std::vector<std::string>{"*=any:80"});
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vostrel
