// nginx_conf_test.cc -- the nginx reader: includes, server blocks, listen
// forms, SSL, the worker identity and the process model, and Debian's stock
// nginx configuration.
#include "common/discovery/nginx_conf.h"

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

// Writes nginx configurations below a root directory, runs the discovery on them and compares what
// it leaves in process-wide tables: endpoints, worker identity, process model and worker count. A
// table row supplies the files and the expected results; the parameterised test writes the files,
// starts the reading through the fixture and then checks the globals. Since those globals outlive
// a test, the fixture resets them before and after it. Two separate tests cover a copied Debian
// configuration and a root that holds no configuration.
struct NginxCase {
  const char* name = "";
  Files files = {};  // below the root; conf/nginx.conf is the main file
  Entries http = {};
  Entries ssl = {};
  std::string user = "";
  std::string group = "";
  // One worker is what a row expects when its files have no worker_processes line.
  int workers = 1;
  std::vector<std::string> logged = {};  // "@" stands for the root
};

class NginxReaderTest : public testing::ReaderTest {
 protected:
  NginxReaderTest() : ReaderTest("nginx") {}
};

class NginxCaseTest : public NginxReaderTest, public ::testing::WithParamInterface<NginxCase> {};

TEST_P(NginxCaseTest, ReadsEveryServerBlock) {
  const NginxCase& c = GetParam();
  write(c.files);
  LogWatch log;
  const ServerIdentity found = read(getNginxConfigInfo);
  EXPECT_EQ(httpEntries(found), c.http);
  EXPECT_EQ(sslEntries(found), c.ssl);
  EXPECT_EQ(std::string(found.workerUser), c.user);
  EXPECT_EQ(std::string(found.workerGroup), c.group);
  EXPECT_EQ(found.maxNumProcess, c.workers);
  // The identification keeps what the reader returns.
  run();
  EXPECT_EQ(testing::summary(serverIdentity), testing::summary(found));
  EXPECT_EQ(static_cast<int>(webServerType.load()),
            static_cast<int>(2));  // the master listens, the workers accept and attach
  for (const auto& text : c.logged) EXPECT_TRUE(log.contains(withRoot(text))) << withRoot(text);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, NginxCaseTest,
    ::testing::Values(
        NginxCase{.name = "ListenForms",
                  .files = {{"conf/nginx.conf",
                             "http {\n server {\n  listen 8080;\n  listen 127.0.0.1:8081 "
                             "default_server;\n  listen [::]:8082 ipv6only=on;\n  listen "
                             "10.0.0.1;\n  listen *:8083 http2;\n  listen unix:/run/n.sock;\n"
                             "  listen 127.0.0.1:8443 ssl http2 default_server;\n"
                             "  listen 8444 quic;\n }\n}\n"}},
                  .http = {"*=any:8080", "127.0.0.1=127.0.0.1:8081", "[::]=any:8082",
                           "10.0.0.1=10.0.0.1:80", "*=any:8083"},
                  .ssl = {"127.0.0.1=127.0.0.1:8443"}},
        NginxCase{.name = "NameBasedServersShareAnEndpoint",
                  .files = {{"conf/nginx.conf",
                             "http {\n"
                             " server { listen 80 default_server; server_name a; }\n"
                             " server { listen 80; server_name b; location / { root /x; } }\n"
                             " server { listen 443 ssl; server_name a; }\n"
                             " server { listen 443 ssl; server_name b; }\n"
                             " server { server_name c; }\n"  // no listen: *:80
                             "}\n"}},
                  .http = {"*=any:80"},
                  .ssl = {"*=any:443"}},
        NginxCase{.name = "SslOnMakesEveryListenOfItsBlockSsl",
                  .files = {{"conf/nginx.conf",
                             "http { server { ssl on; listen 8443; listen 8444; }\n"
                             "server { listen 8080; } }\n"}},
                  .http = {"*=any:8080"},
                  .ssl = {"*=any:8443", "*=any:8444"}},
        NginxCase{.name = "OnlyHttpServerBlocksCount",
                  .files = {{"conf/nginx.conf",
                             "events { }\nstream { server { listen 9000; } }\n"
                             "mail { server { listen 25; } }\n"
                             "http { upstream u { server 10.0.0.9:81; }\n"
                             "server { listen 8080; location /a { } } }\n"}},
                  .http = {"*=any:8080"}},
        NginxCase{.name = "CommentsQuotesAndVariables",
                  .files = {{"conf/nginx.conf",
                             "# listen 1;\nuser \"www data\" 'web';  # a comment\n"
                             "worker_processes 4;\n"
                             "http { log_format f '$remote_addr ${host}; {x}';\n"
                             " server { set $a \"}\"; listen \"8080\"; # listen 2;\n } }\n"}},
                  .http = {"*=any:8080"},
                  .user = "www data",
                  .group = "web",
                  .workers = 4},
        NginxCase{.name = "IncludesWithGlobsRelativeToTheMainFile",
                  .files = {{"conf/nginx.conf",
                             "user www-data;\ninclude modules/*.conf;\n"
                             "http { include mime.types; include sites/*; }\n"},
                            {"conf/modules/a.conf", "worker_processes 3;\n"},
                            {"conf/mime.types", "types { text/html html; }\n"},
                            {"conf/sites/one", "server { listen 8081; }\n"},
                            {"conf/sites/two", "server { listen 8082; include @/inc/l; }\n"},
                            {"inc/l", "listen 8083;\n"}},
                  .http = {"*=any:8081", "*=any:8082", "*=any:8083"},
                  .user = "www-data",
                  .group = "www-data",
                  .workers = 3},
        NginxCase{.name = "CycleAndMissingIncludeAreLogged",
                  .files = {{"conf/nginx.conf",
                             "http { include loop.conf; include gone.conf; include none/*; }\n"},
                            {"conf/loop.conf", "server { listen 8080; }\ninclude nginx.conf;\n"}},
                  .http = {"*=any:8080"},
                  .logged = {"include @/conf/nginx.conf refused: it would include itself",
                             "nginx include @/conf/gone.conf: no such file"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NginxReaderTest, DebianStockConfiguration) {
  fs::copy(VOSTREL_DISCOVERY_FIXTURES "/debian-nginx", root.path() + "/etc",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Debian's file includes its parts by absolute path; point them at the copy.
  std::string main = root.path() + "/etc/nginx.conf";
  std::string text;
  {
    std::ifstream in(main);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t at = text.find("/etc/nginx/"); at != std::string::npos;
       at = text.find("/etc/nginx/", at)) {
    text.replace(at, 11, root.path() + "/etc/");
  }
  root.write("etc/nginx.conf", text);
  run({{"VOSTREL_SERVER_CONFIG", "etc/nginx.conf"}});
  // "listen 8080 default_server" and "listen [::]:8080 default_server": one endpoint.
  EXPECT_EQ(httpEntries(), Entries({"*=any:8080"}));
  EXPECT_EQ(sslEntries(), Entries{});
  EXPECT_EQ(std::string(serverIdentity.workerUser), "www-data");
  EXPECT_EQ(static_cast<int>(webServerType.load()), static_cast<int>(2));
  EXPECT_GE(serverIdentity.maxNumProcess, 1);  // worker_processes auto
}

TEST_F(NginxReaderTest, MissingConfigurationIsLogged) {
  LogWatch log;
  run();
  EXPECT_EQ(serverIdentity.numHttpPort, 0);
  EXPECT_TRUE(log.contains("include file " + root.path() + "/conf/nginx.conf cannot be read"));
}

}  // namespace
}  // namespace vostrel
