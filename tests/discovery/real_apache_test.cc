// real_apache_test.cc -- the fixture httpd.conf runs under Debian's real
// apache2, and the reader yields exactly the endpoints that server listens on,
// with SSL where the server speaks SSL.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "tests/discovery/discovery_test_support.h"

namespace vostrel {
namespace {

using testing::ServerRoot;
using testing::setReaderEnvironment;

// Fills in a configuration template with free ports, lets the discovery code read it, then runs
// the real server on the same file and compares both views. The server's view comes from the
// kernel: socket inodes among its open descriptors are matched with listening rows in /proc/net. A
// plain request to each port then shows which ones speak SSL. Files and certificate are made in
// SetUp, the server is started by the test itself, and TearDown stops it. Where the needed
// programs are not installed, the test is skipped.
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kModuleDir = "/usr/lib/apache2/modules";

using Endpoint = std::pair<uint32_t, int>;  // address (network order), port

// Gives an empty string when the file cannot be opened; SetUp relies on this to notice a missing
// template.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as an empty one matches everywhere and the loop
// would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Distinct free loopback ports, held open together while they are chosen.
std::vector<int> freePorts(int count) {
  std::vector<int> sockets;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, which asks the kernel for a free one; getsockname then
    // writes the chosen port back into the same structure.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot pick a loopback port: " << std::strerror(errno);
    }
    sockets.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  // The ports have to be released here so that the server can bind them later.
  for (int s : sockets) ::close(s);
  return ports;
}

// Starts argv[0] with the current environment (its output discarded when
// quiet); returns the child's pid.
pid_t start(const std::vector<std::string>& args, bool quiet = false) {
  // The pointers refer to the strings in args, which therefore must stay alive and unchanged until
  // the child has called execv. The cast is needed because execv takes non-const pointers, though
  // it does not write through them.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  // A failed fork returns -1 to the caller. If the program cannot be executed, the child leaves
  // with status 127 through _exit, so it neither runs the test program's exit handlers nor flushes
  // its copied output buffers.
  pid_t child = ::fork();
  if (child == 0) {
    // Apache signals its whole process group when it stops.
    ::setpgid(0, 0);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// Gives the program's exit status, or -1 when it could not be forked, could not be waited for, or
// was ended by a signal. A program that could not be executed shows up as 127.
int runToEnd(const std::vector<std::string>& args, bool quiet = false) {
  pid_t child = start(args, quiet);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The IPv4 (or, with tcp6, IPv6) listen sockets whose inodes `pid` holds,
// counted once each. The kernel prints /proc/net/tcp a chunk at a time, and
// other tests opening and closing sockets meanwhile can make one table read
// repeat or skip a line; the server's own sockets stay put, so the union of a
// few reads, keyed by inode, is exact.
std::set<Endpoint> listeningEndpoints(pid_t pid, const char* table, int* count) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      std::string link = fdDir + "/" + entry->d_name;
      ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      // Entries that are not links, such as "." and "..", make readlink fail and are passed over.
      if (length <= 0) continue;
      std::string text(target, static_cast<size_t>(length));
      // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8 and so
      // keeps "12345".
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  std::map<std::string, Endpoint> byInode;
  for (int pass = 0; pass < 3; ++pass) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The two queue sizes are joined by a colon and read as one word, as are the timer's two
      // parts; that makes the inode the tenth word.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is TCP_LISTEN. Connected sockets of the same process are dropped here, as are the
      // listeners of other processes.
      if (state != "0A" || inodes.count(inode) == 0) continue;
      size_t colon = local.find(':');
      // The kernel prints the address word as the host reads it in memory.
      uint32_t address = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
      byInode[inode] = {address, std::stoi(local.substr(colon + 1), nullptr, 16)};
    }
  }
  // Two sockets on one endpoint merge in this set, which is why the number of sockets is reported
  // separately.
  std::set<Endpoint> out;
  for (const auto& [inode, endpoint] : byInode) out.insert(endpoint);
  *count = static_cast<int>(byInode.size());
  return out;
}

// Sends clear text whatever the port speaks, and gives back the full reply, or an empty string
// when connecting or sending fails.
std::string plainRequest(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its reply, which
    // ends the receive loop.
    const char request[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(s, request, sizeof request - 1, 0) == static_cast<ssize_t>(sizeof request - 1)) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return reply;
}

class RealApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sslModule = std::string(kModuleDir) + "/mod_ssl.so";
    if (::access(kApache, X_OK) != 0 || ::access(kOpenssl, X_OK) != 0 ||
        ::access(sslModule.c_str(), R_OK) != 0) {
      // Skipping returns from SetUp at once. TearDown still runs, and finds no server to stop.
      GTEST_SKIP() << "apache2 with mod_ssl and openssl are needed";
    }
    resetServerInfoForTests();
    ::chmod(root.path().c_str(), 0755);  // the workers run as another user
    for (const char* dir : {"conf", "logs", "run", "htdocs"}) {
      ::mkdir((root.path() + "/" + dir).c_str(), 0755);
    }
    // Index 0 is the first HTTP port, 1 the second and 2 the SSL port.
    ports = freePorts(3);
    std::string conf = readFile(std::string(VOSTREL_DISCOVERY_FIXTURES) + "/httpd.conf.in");
    ASSERT_FALSE(conf.empty());
    replaceAll(conf, "@SERVER_ROOT@", root.path());
    replaceAll(conf, "@MODULE_DIR@", kModuleDir);
    // The closing "@" keeps this marker distinct from @HTTP_PORT@, so the order of these
    // replacements does not matter.
    replaceAll(conf, "@HTTP_PORT_2@", std::to_string(ports[1]));
    replaceAll(conf, "@HTTP_PORT@", std::to_string(ports[0]));
    replaceAll(conf, "@SSL_PORT@", std::to_string(ports[2]));
    root.write("conf/httpd.conf", conf);
    root.write("logs/.vostrel_info", "prefork\n");
    // -nodes leaves the key unencrypted, so the server can start without asking for a passphrase.
    ASSERT_EQ(runToEnd({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=localhost", "-days", "2", "-keyout", root.path() + "/conf/server.key",
                        "-out", root.path() + "/conf/server.crt"},
                       /*quiet=*/true),
              0);
    // start() hands on the current environment, so the server sees these values too.
    setenv("APACHE_RUN_USER", "www-data", 1);
    setenv("APACHE_RUN_GROUP", "www-data", 1);
  }

  void TearDown() override {
    // Without this test a server that never started would leave -1 here, and kill(-1) signals
    // every process the user may signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      // Waits up to 200 times 50 ms, about 10 seconds. The call that sees the exit also reaps the
      // child, so the later waitpid gives -1 instead of 0 and no SIGKILL is sent.
      for (int i = 0; i < 200 && ::waitpid(server, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(server, &status, WNOHANG) == 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, &status, 0);
      }
    }
    setReaderEnvironment({});
    resetServerInfoForTests();
  }

  std::string confPath() const { return root.path() + "/conf/httpd.conf"; }

  ServerRoot root;
  std::vector<int> ports;
  pid_t server = -1;
};

TEST_F(RealApacheTest, ReaderYieldsExactlyTheServersEndpoints) {
  // Apache checks the generated file first; if it rejects it, the failure prints the file's text.
  ASSERT_EQ(runToEnd({kApache, "-t", "-f", confPath()}), 0) << readFile(confPath());

  setReaderEnvironment(
      {{"WEB_SERVER", "apache"}, {"WEB_SERVER_ROOT", root.path()}, {"SSL_FACTOR", "ssl"}});
  getWebServerInfo();
  ASSERT_EQ(numHttpPort, 2);
  ASSERT_EQ(sslNumHttpPort, 1);
  EXPECT_EQ(webServerType.load(), ServerModel::kOneSlotWorkers);
  EXPECT_EQ(maxNumProcess, 8);
  EXPECT_STREQ(workerUser, "www-data");
  EXPECT_STREQ(workerGroup, "www-data");
  // Both tables go into one set because the kernel's list does not tell SSL sockets from plain
  // ones.
  std::set<Endpoint> configured;
  for (int i = 0; i < numHttpPort; ++i) configured.insert({ipAddress[i], httpPort[i]});
  for (int i = 0; i < sslNumHttpPort; ++i) configured.insert({sslIpAddress[i], sslHttpPort[i]});
  EXPECT_EQ(sslHttpPort[0], ports[2]);

  // -DFOREGROUND keeps the server from detaching, so this pid stays that of the parent process
  // holding the listen sockets, and TearDown can wait for it.
  server = start({kApache, "-f", confPath(), "-DFOREGROUND"});
  ASSERT_GT(server, 0);
  std::string pidFile = root.path() + "/logs/httpd.pid";
  // Apache writes its pid file after opening its listen sockets, so once the file exists the
  // sockets can be counted. The wait is limited to about 10 seconds.
  for (int i = 0; i < 200 && ::access(pidFile.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::access(pidFile.c_str(), F_OK), 0) << readFile(root.path() + "/logs/error_log");

  int ipv4Count = 0;
  int ipv6Count = 0;
  std::set<Endpoint> listening = listeningEndpoints(server, "tcp", &ipv4Count);
  // Just the count matters for IPv6: it must be zero, or the server would listen on something the
  // comparison below leaves out.
  listeningEndpoints(server, "tcp6", &ipv6Count);
  EXPECT_EQ(listening, configured);
  EXPECT_EQ(ipv4Count, 3);
  EXPECT_EQ(ipv6Count, 0);

  // Classified as the listen hook classifies: SSL first, then HTTP; the
  // server confirms which ports speak SSL.
  for (const Endpoint& endpoint : listening) {
    bool ssl = checkForSslPort(endpoint.first, endpoint.second) == 1;
    bool http = checkForHttpPort(endpoint.first, endpoint.second) == 1;
    std::string reply = plainRequest(endpoint.second);
    // The SSL port also answers clear text with an HTTP/1.1 status line, so this holds for both
    // kinds of port; rfind from position 0 tests for a prefix.
    ASSERT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << "port " << endpoint.second << ": " << reply;
    // These words come from the error page mod_ssl sends when it receives plain HTTP.
    bool serverSpeaksSsl = reply.find("SSL-enabled server port") != std::string::npos;
    EXPECT_EQ(ssl, serverSpeaksSsl) << "port " << endpoint.second;
    EXPECT_EQ(http, !serverSpeaksSsl) << "port " << endpoint.second;
  }
}

}  // namespace
}  // namespace vostrel
