// segment_fixture.h -- real directories, real System V objects and real child
// processes for the segment lifecycle tests.
//
// The test process itself never reads the agent directory setting (it is read
// once per process): every child sets VOSTREL_AGENT_DIR to its tree before its
// first log line, so each child gets a fresh agent directory. Every IPC object
// a test creates is noted in the tree's janitor file and removed by sweep(),
// also when the test fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::testing {

// A temporary tree: <base>/root/logs (server root), <base>/agent/{config,data,
// logs}. Directories are 0755 so that dropped-privilege children traverse it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& base() const { return base_; }
  std::string serverRoot() const { return base_ + "/root/"; }  // ends in '/'
  std::string agentDir() const { return base_ + "/agent"; }
  std::string registrationPath() const { return serverRoot() + "logs/.vostrel"; }
  std::string descriptorPath(pid_t pid) const;
  std::string logPath() const { return agentDir() + "/logs/web_log"; }
  std::string lockPath() const { return agentDir() + "/data/havrix_LOCK"; }

  // Notes an object for sweep(); safe from any child process.
  void noteSegment(int id) const;
  void noteSemaphore(int id) const;
  // Removes every noted object that still exists.
  void sweep() const;

  // Sets VOSTREL_AGENT_DIR and WEB_SERVER_ROOT for this process (children).
  void useInThisProcess() const;

 private:
  std::string base_;
};

// Runs `body` in a forked child and answers its exit status: 0 when the body
// returned without a failed EXPECT/ASSERT, 1 otherwise, 128+n for signal n.
int runInChild(const std::function<void()>& body);

// Forks a child running `body` (which should end with _exit) and answers its pid.
pid_t startChild(const std::function<void()>& body);
// Waits for a child; answers its exit status as runInChild does.
int waitChild(pid_t pid);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);  // lstat

// Sets the discovered values as getWebServerInfo would; `type` is the server
// model's number (server_model.h), out-of-range ones included.
struct EndpointText {
  const char* address;
  int port;
};
void configureServer(int32_t type, int32_t maxProcesses, int32_t semaphores,
                     const std::vector<EndpointText>& http, const std::vector<EndpointText>& ssl);

bool segmentExists(int id);
bool semaphoreExists(int id);
int semaphoreValue(int id);  // -1 when gone

// Polls `condition` every 20 ms until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& condition, double seconds);

// A one-way pipe of integers between a parent and a forked child; each side
// keeps the end it uses. receive() answers -1 after `seconds` without data.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void send(int64_t value);
  int64_t receive(double seconds = 30);

 private:
  int fds_[2];
};

// Drops to uid/gid (and supplementary groups) in a child; false on failure.
bool dropPrivileges(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

}  // namespace vostrel::testing
