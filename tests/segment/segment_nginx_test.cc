// segment_nginx_test.cc -- the segment's life under a real server that
// daemonizes and whose workers drop privileges: Debian's nginx with the shim
// preloaded, identified as a Netscape-family server (type 1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/layout/records.h"
#include "tests/segment/segment_fixture.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

// Starts a real nginx through the shim, drives requests at it and follows the shared memory
// segment from registration to removal. SetUp picks a port and writes both configuration files,
// start() launches the server and learns the master's pid and the segment id, and stop() ends it.
// The test body keeps its own attachment to the segment across stop(), which is how it can read
// counters that arrive only while the workers exit. TearDown calls stop() again, so stop() has to
// tolerate a server that is already gone.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr gid_t kAgentGroup = 64123;

// The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
// back. The socket is closed before returning because nginx has to bind the same port itself.
int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// One HTTP/1.0 exchange; answers the response.
std::string get(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the connection or the send fails, so a caller searching for the body text
  // sees that as a failed request.
  std::string response;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The array includes the terminating NUL, hence the minus one in the send. Without a
    // keep-alive header nginx closes after the response, and that close is what ends the receive
    // loop.
    const char request[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(s, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, got);
    }
  }
  ::close(s);
  return response;
}

// Signal 0 delivers nothing and only checks the pid. EPERM also counts as alive: the process is
// there but belongs to someone else.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

int registeredShmid(const TempTree& tree) {
  std::string text = readFile(tree.registrationPath());
  // Matches only at the very start of the text. For "Shmid=42\nFile=..." the number begins at
  // offset 6 and atoi stops at the newline, giving 42. Zero is a valid System V id, so absence is
  // reported as -1.
  if (text.rfind("Shmid=", 0) != 0) return -1;
  return std::atoi(text.c_str() + 6);
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "nginx drops privileges only when started as root";
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    struct passwd* user = ::getpwnam("www-data");
    ASSERT_NE(user, nullptr);
    workerUid = user->pw_uid;
    port = freeLoopbackPort();
    std::string ngx = tree.base() + "/nginx";
    ::mkdir(ngx.c_str(), 0755);
    ::mkdir((tree.serverRoot() + "config").c_str(), 0755);
    // nginx never reads this one; it lies under the server root that start() passes in the
    // environment. Port, address and user must agree with nginx.conf, since the test compares the
    // descriptor's Listen line and the segment's owner with them.
    writeFile(tree.serverRoot() + "config/magnus.conf",
              "Port " + std::to_string(port) + "\nAddress 127.0.0.1\nUser www-data\nMaxProcs 1\n");
    pidFile = ngx + "/nginx.pid";
    // No daemon directive, so nginx keeps its default of forking into the background. Two workers
    // mean the totals checked later are the sum of two processes' counts, say 4 and 2 for six
    // requests.
    writeFile(ngx + "/nginx.conf",
              "user www-data;\nworker_processes 2;\npid " + pidFile + ";\nerror_log " + ngx +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " +
                  ngx + "/body;\n  proxy_temp_path " + ngx + "/proxy;\n  fastcgi_temp_path " + ngx +
                  "/fastcgi;\n  uwsgi_temp_path " + ngx + "/uwsgi;\n  scgi_temp_path " + ngx +
                  "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                  ";\n    location / { return 200 \"hello\\n\"; }\n  }\n}\n");
    configPath = ngx + "/nginx.conf";
  }

  void TearDown() override {
    stop();
    tree.sweep();
  }

  // Starts nginx the way an init script does; answers the launcher's pid,
  // which forks the real master and exits.
  pid_t start() {
    pid_t launcher = ::fork();
    if (launcher == 0) {
      ::setenv("WEB_SERVER", "netscape", 1);
      ::setenv("WEB_SERVER_ROOT", tree.serverRoot().c_str(), 1);
      ::setenv("VOSTREL_AGENT_DIR", tree.agentDir().c_str(), 1);
      ::setenv("VOSTREL_GROUP", std::to_string(kAgentGroup).c_str(), 1);
      ::setenv("LD_PRELOAD", VOSTREL_NES_SHIM, 1);
      ::execl(kNginx, kNginx, "-c", configPath.c_str(), static_cast<char*>(nullptr));
      // Reached only if the exec fails. _exit keeps the forked copy of the test program from
      // running exit handlers or flushing inherited output, and 127 fails the expectation of 0
      // below.
      _exit(127);
    }
    EXPECT_EQ(waitChild(launcher), 0);
    int id = registeredShmid(tree);
    if (id >= 0) noteSegment(id);
    master = std::atoi(readFile(pidFile).c_str());
    return launcher;
  }

  // Records the segment, and the semaphore whose id is stored in the first ResultStruct, directly
  // after the kConfigInfoSize bytes. If the attach fails, only the segment is recorded.
  void noteSegment(int id) {
    tree.noteSegment(id);
    void* address = ::shmat(id, nullptr, SHM_RDONLY);
    if (reinterpret_cast<intptr_t>(address) == -1) return;
    tree.noteSemaphore(
        reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize)->semId);
    ::shmdt(address);
  }

  // Graceful stop: the workers finish and exit, then the master.
  void stop() {
    // Beyond skipping a server that never started, this keeps kill() from getting 0 or a negative
    // pid, which would signal a whole process group or more.
    if (master <= 0) return;
    ::kill(master, SIGQUIT);
    if (!eventually([&] { return !processExists(master); }, 20)) ::kill(master, SIGKILL);
    eventually([&] { return !processExists(master); }, 5);
    // Makes the second call from TearDown do nothing, rather than signal a pid the system may have
    // given to another process.
    master = 0;
  }

  TempTree tree;
  uid_t workerUid = 0;
  int port = 0;
  pid_t master = 0;
  std::string pidFile;
  std::string configPath;
};

TEST_F(NginxTest, WorkersThatDropPrivilegesFlushAtExitAndTheMasterRemovesAtStop) {
  pid_t launcher = start();
  int id = registeredShmid(tree);
  ASSERT_GE(id, 0);
  ASSERT_GT(master, 0);
  ASSERT_NE(master, launcher);

  // The launcher exited while its child runs the server: nothing was removed, and the
  // registration names the master that stays.
  auto* segment = static_cast<char*>(::shmat(id, nullptr, 0));
  // This attachment must stay until the counters are checked: a removed System V segment keeps its
  // memory until the last process detaches.
  ASSERT_NE(reinterpret_cast<intptr_t>(segment), -1);
  auto* config = reinterpret_cast<ConfigInfo*>(segment);
  auto* bucket = reinterpret_cast<ResultStruct*>(segment + kConfigInfoSize);
  EXPECT_EQ(config->configVersion, -1);
  EXPECT_EQ(semaphoreValue(bucket->semId), 1);
  int semId = bucket->semId;
  struct shmid_ds status;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
  EXPECT_EQ(status.shm_perm.uid, workerUid);
  EXPECT_EQ(status.shm_perm.gid, kAgentGroup);
  // The mask drops the status flags the kernel keeps in the same field, leaving the permission
  // bits.
  EXPECT_EQ(status.shm_perm.mode & 0777, 0660u);
  std::string descriptor = tree.descriptorPath(master);
  EXPECT_FALSE(fileExists(tree.descriptorPath(launcher)));
  EXPECT_EQ(readFile(descriptor), "Listen=127.0.0.1:" + std::to_string(port) +
                                      "\nShmid=" + std::to_string(id) +
                                      "\nServer_Type=NETSCAPE\nStructures=1\n");
  EXPECT_NE(readFile(tree.registrationPath()).find("File=" + descriptor + "\n"), std::string::npos);
  struct stat log;
  ASSERT_EQ(::stat(tree.logPath().c_str(), &log), 0);
  EXPECT_EQ(log.st_uid, workerUid);  // the workers can log too
  EXPECT_EQ(log.st_gid, kAgentGroup);

  // Each get() opens a connection of its own, so requests and connections must both reach 6, while
  // activeConnections must fall back to 0.
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_NE(get(port).find("hello"), std::string::npos) << i;
  }
  // The flush interval is 60 s: only the workers' exit flush adds these. The master then
  // withdraws and removes the segment; this attachment still reads it.
  stop();
  EXPECT_EQ(__atomic_load_n(&bucket->globalCounters.requests, __ATOMIC_ACQUIRE), kRequests);
  EXPECT_EQ(bucket->globalCounters.connections, kRequests);
  EXPECT_EQ(bucket->globalCounters.activeConnections, 0);
  EXPECT_EQ(__atomic_load_n(&config->configVersion, __ATOMIC_ACQUIRE), kWithdrawnVersion);
  // Semaphores have no attachments to keep them alive, so this can be checked while the segment is
  // still mapped.
  EXPECT_FALSE(semaphoreExists(semId));
  EXPECT_FALSE(fileExists(descriptor));
  EXPECT_EQ(readFile(tree.logPath()).find("could not be opened"), std::string::npos);
  ::shmdt(segment);
  // Valid only after the detach above; until then the id of the removed segment would still be
  // found.
  EXPECT_FALSE(segmentExists(id));

  // The next start registers its own master.
  start();
  EXPECT_TRUE(fileExists(tree.descriptorPath(master)));
  EXPECT_NE(registeredShmid(tree), id);
}

}  // namespace
}  // namespace vostrel
