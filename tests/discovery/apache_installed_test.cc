// apache_installed_test.cc -- the Apache reader on installed trees
// (VOSTREL_SERVER_CONFIG): includes, sections, variables, envvars, PidFile,
// the MPM from LoadModule, and Debian's stock apache2 layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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

namespace fs = std::filesystem;
using testing::httpEntries;
using testing::LogWatch;
using testing::PrintTo;  // NOLINT(misc-unused-using-decls): found by gtest through ADL
using testing::ServerRoot;
using testing::setReaderEnvironment;
using testing::sslEntries;
using Entries = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;
using Files = std::map<std::string, std::string>;

// What Debian's envvars file sets; unset so that the file is what gives them.
constexpr const char* kDebianVariables[] = {"APACHE_RUN_USER", "APACHE_RUN_GROUP",
                                            "APACHE_PID_FILE", "APACHE_RUN_DIR",
                                            "APACHE_LOCK_DIR", "APACHE_LOG_DIR"};

// Base of the tests that read an installed tree. A test fills the root with files, or with a copy
// of Debian's tree whose links it then changes, and run() names the main file through
// VOSTREL_SERVER_CONFIG and starts the identification; the results are then checked in the
// process-wide variables. The files have to be in place before run(). The module name file is
// looked for in a second, separate directory, so the server's tree alone decides unless a test
// writes a name there.
class InstalledApacheTest : public testing::ReaderTest {
 protected:
  InstalledApacheTest() : ReaderTest("apache") {}
  // A variable already in the environment wins over envvars, so one inherited from the shell that
  // starts the tests would hide the value in the tree's file. The base class sets up first, and
  // the names are cleared on top of that.
  void SetUp() override {
    ReaderTest::SetUp();
    for (const char* name : kDebianVariables) unsetenv(name);
  }
  // Cleared again because a test may set some of these itself, as the prefork test does with
  // APACHE_RUN_USER, and the next test must not inherit them.
  void TearDown() override {
    for (const char* name : kDebianVariables) unsetenv(name);
    ReaderTest::TearDown();
  }

  // Reads root/<config> as an installed tree; the state directory is empty
  // unless a test put a module name file there.
  void run(const std::string& config, Environment environment = {}) {
    // emplace() leaves an entry that the caller already put into the map, so a row could name
    // another file; the state directory on the next line is overwritten in any case. The map is
    // taken by value, and the caller's copy stays unchanged.
    environment.emplace("VOSTREL_SERVER_CONFIG", config);
    environment["VOSTREL_STATE_DIR"] = state.path();
    ReaderTest::run(environment);
  }

  // Debian's tree as the fixture holds it (ports 8080 and 8443), below the root.
  void copyDebianTree() const {
    // copy_symlinks keeps the links in the "-enabled" directories as links. That way disable()
    // removes just a link, and relative targets resolve inside the copy, not in the fixture. The
    // macro has to expand to a string literal, since it is joined with the text after it.
    fs::copy(VOSTREL_DISCOVERY_FIXTURES "/debian-apache2", root.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // a2enmod / a2ensite: the link Debian's tools make.
  void enable(const std::string& kind, const std::string& name) const {
    // The target is relative to the directory that holds the link: mods-enabled/ssl.load points to
    // ../mods-available/ssl.load. create_symlink throws if the link is already there, so enabling
    // something twice fails the test.
    fs::create_symlink("../" + kind + "-available/" + name,
                       root.path() + "/" + kind + "-enabled/" + name);
  }
  // Takes away the link and leaves the file in "-available", so it can be enabled again. A name
  // that does not exist is no error for fs::remove, so a misspelt one goes unnoticed here.
  void disable(const std::string& kind, const std::string& name) const {
    fs::remove(root.path() + "/" + kind + "-enabled/" + name);
  }
  // Both links of an MPM change together: the .load file brings the LoadModule line that selects
  // the model and the .conf file its limits. For "event" to "prefork", mpm_event.load and
  // mpm_event.conf go and the two mpm_prefork files come.
  void switchMpm(const std::string& from, const std::string& to) const {
    for (const char* suffix : {".load", ".conf"}) {
      disable("mods", "mpm_" + from + suffix);
      enable("mods", "mpm_" + to + suffix);
    }
  }

  // Plays the part that root/logs has in the tests without VOSTREL_STATE_DIR; .vostrel_info lies
  // directly in it.
  ServerRoot state;
};

// One small tree and what its reading must give. In file contents and in the logged texts "@"
// stands for the path of the root, which is a new directory whose name a row cannot know.
struct TreeCase {
  const char* name = "";
  Files files = {};  // below the root; "main.conf" is the main file
  Environment environment = {};
  Entries http = {};
  Entries ssl = {};
  std::vector<std::string> logged = {};  // texts the reading must log
  std::vector<std::string> notLogged = {};
  // Number of the server model: 0 for one slot per worker, as with prefork, and 3 for threaded
  // workers. The trees here load no MPM, so the rows keep 0.
  int type = 0;
};

class TreeCaseTest : public InstalledApacheTest, public ::testing::WithParamInterface<TreeCase> {};

// Writes the tree, then opens the log watch, then reads, so that the messages of the reading are
// caught. Endpoints are compared as complete lists in order, which also proves that an included
// file is read at the place of its Include line.
TEST_P(TreeCaseTest, ReadsTheTreeAsTheServerDoes) {
  const TreeCase& c = GetParam();
  write(c.files);
  LogWatch log;
  run("main.conf", c.environment);
  EXPECT_EQ(httpEntries(), c.http);
  EXPECT_EQ(sslEntries(), c.ssl);
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(c.type));
  for (const auto& text : c.logged) {
    // Looks for the text within the log after putting in the root's path; the same expanded text
    // is printed on failure, so the message shows the path that was expected.
    EXPECT_TRUE(log.contains(withRoot(text))) << withRoot(text);
  }
  for (const auto& prefix : c.notLogged) {
    for (const auto& line : log.lines())
      EXPECT_EQ(line.rfind(prefix, 0), std::string::npos) << line;
  }
}

// An included file is read in place: 80, then a.conf and b.conf by name, then 90. A directory
// gives its own files and does not descend into "sub". After "ServerRoot @/srv" relative names
// start there, so the a.conf with port 99 is left alone. A cycle refuses one line and the reading
// goes on to "Listen 82". For the depth, main.conf and d1 to d15 are 16 open files, and d16 would
// be the 17th. An open <VirtualHost> carries over into the included file, whose "SSLEngine on"
// counts for *:443.
INSTANTIATE_TEST_SUITE_P(
    Includes, TreeCaseTest,
    ::testing::Values(
        TreeCase{.name = "GlobInNameOrderRelativeToTheRoot",
                 .files = {{"main.conf", "Listen 80\nInclude conf.d/*.conf\nListen 90\n"},
                           {"conf.d/b.conf", "Listen 82\n"},
                           {"conf.d/a.conf", "Listen 81\n"},
                           {"conf.d/a.conf.off", "Listen 89\n"}},
                 .http = {"*=any:80", "*=any:81", "*=any:82", "*=any:90"}},
        TreeCase{.name = "DirectoryStandsForItsFiles",
                 .files = {{"main.conf", "Include \"extra\"\n"},
                           {"extra/one", "Listen 81\n"},
                           {"extra/sub/two", "Listen 82\n"}},
                 .http = {"*=any:81"}},
        TreeCase{.name = "NestedIncludesAndServerRoot",
                 .files = {{"main.conf", "ServerRoot @/srv\nInclude a.conf\n"},
                           {"srv/a.conf", "Listen 81\nInclude b/*.conf\n"},
                           {"srv/b/c.conf", "Listen 82\n"},
                           {"a.conf", "Listen 99\n"}},
                 .http = {"*=any:81", "*=any:82"}},
        TreeCase{.name = "AbsolutePathIsTakenAsIs",
                 .files = {{"main.conf", "Include @/abs/x.conf\n"}, {"abs/x.conf", "Listen 81\n"}},
                 .http = {"*=any:81"}},
        TreeCase{.name = "CycleRefusedWithALogLine",
                 .files = {{"main.conf", "Listen 80\nInclude a.conf\n"},
                           {"a.conf", "Listen 81\nInclude main.conf\nInclude a.conf\nListen 82\n"}},
                 .http = {"*=any:80", "*=any:81", "*=any:82"},
                 .logged = {"Include @/main.conf refused: it would include itself",
                            "Include @/a.conf refused: it would include itself"}},
        TreeCase{
            .name = "MissingOptionalIsFineMissingIncludeIsLogged",
            .files = {{"main.conf",
                       "IncludeOptional sites/*.conf\nIncludeOptional none.conf\n"
                       "Include gone.conf\nInclude empty/*.conf\nListen 80\n"}},
            .http = {"*=any:80"},
            .logged = {"Include @/gone.conf: no such file", "Include @/empty/*.conf: no such file"},
            .notLogged = {"Include @/sites", "Include @/none"}},
        TreeCase{.name = "DepthIsBounded",
                 .files = {{"main.conf", "Include d1.conf\n"},
                           {"d1.conf", "Listen 81\nInclude d2.conf\n"},
                           {"d2.conf", "Include d3.conf\n"},
                           {"d3.conf", "Include d4.conf\n"},
                           {"d4.conf", "Include d5.conf\n"},
                           {"d5.conf", "Include d6.conf\n"},
                           {"d6.conf", "Include d7.conf\n"},
                           {"d7.conf", "Include d8.conf\n"},
                           {"d8.conf", "Include d9.conf\n"},
                           {"d9.conf", "Include d10.conf\n"},
                           {"d10.conf", "Include d11.conf\n"},
                           {"d11.conf", "Include d12.conf\n"},
                           {"d12.conf", "Include d13.conf\n"},
                           {"d13.conf", "Include d14.conf\n"},
                           {"d14.conf", "Include d15.conf\n"},
                           {"d15.conf", "Include d16.conf\n"},
                           {"d16.conf", "Listen 99\n"}},
                 .http = {"*=any:81"},
                 .logged = {"Include @/d16.conf refused: includes nested deeper than 16"}},
        // Without VOSTREL_SERVER_CONFIG nothing of this applies (ApacheReaderTest).
        TreeCase{.name = "IncludeInsideAVirtualHost",
                 .files = {{"main.conf",
                            "Listen 80\n<VirtualHost *:443>\nInclude ssl.conf\n"
                            "</VirtualHost>\n"},
                           {"ssl.conf", "SSLEngine on\n"}},
                 .http = {"*=any:80"},
                 .ssl = {"*=any:443"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Sections, TreeCaseTest,
    ::testing::Values(
        TreeCase{.name = "IfModuleFollowsTheModulesLoadedSoFar",
                 .files = {{"main.conf",
                            "<IfModule ssl_module>\nListen 1\n</IfModule>\n"
                            "LoadModule ssl_module modules/mod_ssl.so\n"
                            "<IfModule ssl_module>\nListen 2\n</IfModule>\n"
                            "<IfModule mod_ssl.c>\nListen 3\n</IfModule>\n"
                            "<IfModule !mod_ssl.c>\nListen 4\n</IfModule>\n"
                            "<IfModule !gnutls_module>\nListen 5\n</IfModule>\n"
                            "<IfModule mod_gnutls.c>\nListen 6\n</IfModule>\n"
                            "<IfModule mod_version.c>\nListen 7\n</IfModule>\n"}},
                 .http = {"*=any:2", "*=any:3", "*=any:5", "*=any:7"}},
        TreeCase{.name = "FalseSectionTakesItsNestedSectionsAndIncludes",
                 .files = {{"main.conf",
                            "<IfModule nothing_module>\n<IfDefine !X>\nListen 1\n</IfDefine>\n"
                            "Include other.conf\nListen 2\n</IfModule>\nListen 3\n"},
                           {"other.conf", "Listen 4\n"}},
                 .http = {"*=any:3"}},
        TreeCase{.name = "IfDefineFollowsTheDefines",
                 .files = {{"main.conf",
                            "<IfDefine SSL>\nListen 1\n</IfDefine>\n"
                            "<IfDefine !SSL>\nListen 2\n</IfDefine>\n"
                            "<IfDefine EXTRA>\nListen 3\n</IfDefine>\n"
                            "Define LOCAL\n<IfDefine LOCAL>\nListen 4\n</IfDefine>\n"}},
                 .environment = {{"VOSTREL_APACHE_DEFINES", "SSL, EXTRA"}},
                 .http = {"*=any:1", "*=any:3", "*=any:4"}},
        TreeCase{.name = "NoDefinesTakesTheNegatedSections",
                 .files = {{"main.conf",
                            "<IfDefine SSL>\nListen 1\n</IfDefine>\n"
                            "<IfDefine !SSL>\nListen 2\n</IfDefine>\n"}},
                 .http = {"*=any:2"}},
        TreeCase{.name = "OnlyActiveVirtualHostsGiveSslEndpoints",
                 .files = {{"main.conf",
                            "Listen 80\nListen 443\n"
                            "<IfModule ssl_module>\n<VirtualHost *:443>\nSSLEngine on\n"
                            "</VirtualHost>\n</IfModule>\n"
                            "<VirtualHost 10.0.0.1:8443>\n<IfModule nothing_module>\nSSLEngine on\n"
                            "</IfModule>\n</VirtualHost>\n"}},
                 .environment = {{"SSL_FACTOR", "start"}},  // decided by the tree, not the factor
                 .http = {"*=any:80", "*=any:443"}},
        TreeCase{.name = "ListenForms",
                 .files = {{"main.conf",
                            "Listen 8443 https\nListen 10.0.0.1:9443 https\nListen [::]:80\n"
                            "Listen [::1]:81 http\nListen 80\nListen 127.0.0.1:82\n"}},
                 .http = {"[::]=any:80", "[::1]=any:81", "127.0.0.1=127.0.0.1:82"},
                 .ssl = {"*=any:8443", "10.0.0.1=10.0.0.1:9443"}},
        TreeCase{.name = "ManyNameBasedHostsOnOneEndpoint",
                 .files = {{"main.conf", "Listen 80\nListen 443\nInclude sites/*.conf\n"},
                           {"sites/01.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/02.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/03.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/04.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/05.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/06.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/07.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/08.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/09.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/10.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/11.conf", "<VirtualHost *:443>\nSSLEngine on\n</VirtualHost>\n"},
                           {"sites/12.conf",
                            "<VirtualHost 10.0.0.1:443>\nSSLEngine on\n"
                            "</VirtualHost>\n"}},
                 .http = {"*=any:80"},
                 .ssl = {"*=any:443", "10.0.0.1=10.0.0.1:443"},
                 .notLogged = {"endpoint table full"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each port shows where its value came from: 81 from Define, 82 from the envvars file beside
// main.conf, 83 from the environment, which beats the 99 in envvars. CONF has no "export" in
// envvars and is used as well. An unknown name stays in the path as written, so the Include fails
// with a log line and the reading still keeps port 80.
INSTANTIATE_TEST_SUITE_P(
    Variables, TreeCaseTest,
    ::testing::Values(TreeCase{.name = "FromDefineTheEnvironmentAndEnvvars",
                               .files = {{"main.conf",
                                          "Define PORT_A 81\nListen ${PORT_A}\nListen ${PORT_B}\n"
                                          "Listen ${PORT_C}\nInclude ${CONF}/x.conf\n"},
                                         {"envvars",
                                          "export PORT_B=82\nexport PORT_C=99\nCONF=inc\n"},
                                         {"inc/x.conf", "Listen 84\n"}},
                               .environment = {{"PORT_C", "83"}},
                               .http = {"*=any:81", "*=any:82", "*=any:83", "*=any:84"}},
                      TreeCase{.name = "UnknownNameStaysAsWritten",
                               .files = {{"main.conf", "Listen 80\nInclude ${NOWHERE}/x.conf\n"}},
                               .http = {"*=any:80"},
                               .logged = {"Include @/${NOWHERE}/x.conf: no such file"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The MPM: the module name file decides when it is there, else LoadModule.
struct MpmCase {
  const char* name = "";
  std::string config = {};
  // Written to the state directory as .vostrel_info. Without a value there is no such file, and
  // the LoadModule line in the configuration gets its say.
  std::optional<std::string> moduleFile = {};
  // true reads main.conf through VOSTREL_SERVER_CONFIG; false writes the same text to
  // conf/httpd.conf and leaves that variable out, which selects the root layout.
  bool installed = true;
  // 0 is the one-slot model and 3 the threaded one, as in TreeCase.
  int type = 0;
  int maxProcesses = 1;
};

class MpmCaseTest : public InstalledApacheTest, public ::testing::WithParamInterface<MpmCase> {};

// Both layouts get the same state directory, so the name file is written once, before the choice.
// The process model and the limit are checked together, because the model decides which section's
// limit applies.
TEST_P(MpmCaseTest, ChoosesTheProcessModel) {
  const MpmCase& c = GetParam();
  if (c.moduleFile) state.write(".vostrel_info", *c.moduleFile);
  if (c.installed) {
    root.write("main.conf", c.config);
    run("main.conf");
  } else {
    root.write("conf/httpd.conf", c.config);
    // Does not use run(), which would add VOSTREL_SERVER_CONFIG and so turn this into an installed
    // tree.
    setReaderEnvironment({{"WEB_SERVER", "apache"},
                          {"WEB_SERVER_ROOT", root.path()},
                          {"VOSTREL_STATE_DIR", state.path()}});
    getWebServerInfo();
  }
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(c.type));
  EXPECT_EQ(maxNumProcess, c.maxProcesses);
}

const std::string kEventServer =
    "Include mpm.load\n<IfModule mpm_prefork_module>\nMaxRequestWorkers 7\n</IfModule>\n"
    "<IfModule mpm_event_module>\nMaxRequestWorkers 40\n</IfModule>\nListen 80\n";

// The limit has to come from the section of the loaded MPM: the same numbers 40 and 7 give 40 with
// event and 7 with prefork, whichever section stands first. A name file overrides LoadModule in
// both layouts: "worker" makes a prefork server type 3, and "prefork" makes a worker server type 0
// with its limit of 30. In the root layout "worker.c" is matched for a model found through
// mpm_worker_module.
INSTANTIATE_TEST_SUITE_P(
    Mpm, MpmCaseTest,
    ::testing::Values(
        MpmCase{.name = "EventFromLoadModule",
                .config = "LoadModule mpm_event_module m.so\n<IfModule mpm_event_module>\n"
                          "MaxRequestWorkers 40\n</IfModule>\n<IfModule mpm_prefork_module>\n"
                          "MaxRequestWorkers 7\n</IfModule>\n",
                .type = 3,
                .maxProcesses = 40},
        MpmCase{.name = "PreforkFromLoadModule",
                .config = "LoadModule mpm_prefork_module m.so\n<IfModule mpm_event_module>\n"
                          "MaxClients 40\n</IfModule>\n<IfModule mpm_prefork_module>\n"
                          "MaxClients 7\n</IfModule>\n",
                .maxProcesses = 7},
        MpmCase{.name = "FileStillDecides",
                .config = "LoadModule mpm_prefork_module m.so\n",
                .moduleFile = "worker\n",
                .type = 3},
        MpmCase{.name = "NoMpmLineIsTheOldReading", .config = "Listen 80\n"},
        // The root layout: the same rule, from conf/httpd.conf alone.
        MpmCase{.name = "RootLayoutWorkerFromLoadModule",
                .config = "LoadModule mpm_worker_module m.so\nInclude other.conf\n"
                          "<IfModule worker.c>\nMaxClients 30\n</IfModule>\n",
                .installed = false,
                .type = 3,
                .maxProcesses = 30},
        MpmCase{.name = "RootLayoutFileStillDecides",
                .config = "LoadModule mpm_worker_module m.so\nMaxClients 30\n",
                .moduleFile = "prefork\n",
                .installed = false,
                .maxProcesses = 30}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative PidFile is joined to ServerRoot, which is the root here, and gives <root>/run/x.pid.
// An absolute one is kept as it is, without its quotes.
TEST_F(InstalledApacheTest, PidFileIsTheConfiguredOneRelativeToServerRoot) {
  write({{"main.conf", "ServerRoot @\nPidFile run/x.pid\nListen 80\n"}});
  run("main.conf");
  EXPECT_EQ(std::string(serverPidFile), root.path() + "/run/x.pid");

  // serverPidFile is process-wide, so the first path is cleared before the second reading;
  // main.conf is then replaced in the same tree.
  resetServerInfoForTests();
  root.write("main.conf", "PidFile \"/run/quoted.pid\"\nListen 80\n");
  run("main.conf");
  EXPECT_EQ(std::string(serverPidFile), "/run/quoted.pid");
}

// Holds the line between the layouts: without VOSTREL_SERVER_CONFIG neither PidFile nor Include
// has an effect, so the path stays empty and port 81 is not found although extra.conf exists. A
// feature added for installed trees must not leak into this reading.
TEST_F(InstalledApacheTest, RootLayoutKeepsItsPidFileAndIgnoresIncludes) {
  root.write("conf/httpd.conf", "PidFile /run/other.pid\nInclude extra.conf\nListen 80\n");
  root.write("extra.conf", "Listen 81\n");
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  EXPECT_EQ(std::string(serverPidFile), "");
  EXPECT_EQ(httpEntries(), Entries({"*=any:80"}));
}

// The configured name is relative and the log must show it joined to the root, so that the path in
// the message is the one that was tried.
TEST_F(InstalledApacheTest, MissingMainFileIsLoggedWithItsPath) {
  LogWatch log;
  run("nowhere/apache2.conf");
  EXPECT_EQ(numHttpPort, 0);
  EXPECT_TRUE(log.contains("Could not open Apache config file! " + root.path() +
                           "/nowhere/apache2.conf: No such file or directory"));
}

// Debian's stock tree, as apache2 reads it from /etc/apache2.
TEST_F(InstalledApacheTest, DebianStockEventServer) {
  // The tree is taken as the fixture holds it, with the event MPM enabled and the SSL module not.
  // Nothing writes a module name file, so type 3 below can come only from the enabled LoadModule
  // line.
  copyDebianTree();
  run("apache2.conf");
  // Port 8443 is in neither table, because the part of the tree that listens on it depends on the
  // SSL module.
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_EQ(sslEntries(), Entries{});
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(3));
  EXPECT_EQ(maxNumProcess, 150);
  // ${APACHE_RUN_USER} and ${APACHE_PID_FILE} come from envvars beside apache2.conf.
  EXPECT_EQ(std::string(workerUser), "www-data");
  // The group reaches the result in two steps: the main file names a variable, and the envvars
  // file gives its value.
  EXPECT_EQ(std::string(workerGroup), "www-data");
  EXPECT_EQ(std::string(serverPidFile), "/var/run/apache2/apache2.pid");
}

// Enables what an administrator would for HTTPS: the module, its settings, the session cache
// module and the site. With the module loaded the SSL parts of the tree become active, and 8443
// turns up as an SSL endpoint next to the 8080 of the test above.
TEST_F(InstalledApacheTest, DebianStockWithTheDefaultSslSite) {
  copyDebianTree();
  for (const char* name : {"ssl.load", "ssl.conf", "socache_shmcb.load"}) enable("mods", name);
  enable("sites", "default-ssl.conf");
  run("apache2.conf");
  // ports.conf's "Listen 8443" is the SSL site's, so only the SSL entry is left for it.
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_EQ(sslEntries(), Entries({"*=any:8443"}));
}

// Changes the MPM by its links and sets two of the variables beforehand. The environment wins for
// these, giving "web" and /tmp/a.pid, while the group, which is not set, still comes from envvars.
// The precedence thus works name by name and not for the file as a whole.
TEST_F(InstalledApacheTest, DebianStockPreforkAndTheEnvironmentBeforeEnvvars) {
  copyDebianTree();
  switchMpm("event", "prefork");
  run("apache2.conf", {{"APACHE_RUN_USER", "web"}, {"APACHE_PID_FILE", "/tmp/a.pid"}});
  // 0 is the prefork model; the endpoints and the limit of 150 are the same as with event, so the
  // model is what tells the two servers apart.
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(0));
  EXPECT_EQ(maxNumProcess, 150);
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_EQ(std::string(workerUser), "web");
  EXPECT_EQ(std::string(workerGroup), "www-data");
  EXPECT_EQ(std::string(serverPidFile), "/tmp/a.pid");
}

TEST_F(InstalledApacheTest, DebianStockReadThroughTheRootLayoutFindsNothing) {
  // What the issue saw: without the setting, apache2.conf is not the file read.
  copyDebianTree();
  LogWatch log;
  // Leaves out VOSTREL_SERVER_CONFIG, so the reader asks for conf/httpd.conf, a path that Debian's
  // tree does not have. The result is no endpoint and a log line with the full path.
  setReaderEnvironment({{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", root.path()}});
  getWebServerInfo();
  EXPECT_EQ(numHttpPort, 0);
  EXPECT_TRUE(log.contains("Could not open Apache config file! " + root.path() +
                           "/conf/httpd.conf: No such file or directory"));
}

}  // namespace
}  // namespace vostrel
