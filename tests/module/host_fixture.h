// host_fixture.h -- runs the module host program with mod_vo1 in temporary
// agent and server directories, talks HTTP to it on loopback, and reads what
// the module published (log, registration and descriptor files, segment).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/layout/records.h"

namespace vostrel::testing {

// A response as the client saw it.
struct HttpResult {
  int status = 0;
  std::string head;
  std::string body;
  int servedBy = 0;  // the host child's pid
};

// Sends `raw` as written and reads the response until the server closes.
HttpResult sendRaw(int port, const std::string& raw);
// GET `target` with a Host header (none when `host` is empty), HTTP/1.0.
HttpResult get(int port, const std::string& target, const std::string& host);
// The same with HEAD.
HttpResult head(int port, const std::string& target, const std::string& host);

struct HostOptions {
  std::vector<std::string> arguments;              // extra host arguments
  std::map<std::string, std::string> environment;  // set in the host
  bool setServerRootVariable = true;               // WEB_SERVER_ROOT = serverRoot
  bool passServerRoot = true;                      // --server-root serverRoot
  int children = 1;
  bool waitForPort = true;
  // Run in a fresh IPC namespace with these /proc/sys/kernel values written
  // first (e.g. {"shmmax", "1000"}); the test is skipped when that fails.
  std::map<std::string, std::string> ipcLimits;
};

// The attached segment of a running module: its block and its one bucket.
struct SegmentView {
  int shmid = -1;
  void* address = nullptr;
  ConfigInfo* config() const { return static_cast<ConfigInfo*>(address); }
  ResultStruct* bucket() const {
    return reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize);
  }
};

// Exit status of a host that could not enter its private IPC namespace.
inline constexpr int kNoIpcNamespace = 77;

class ModuleHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the host; returns false when it ended before listening.
  bool startHost(const HostOptions& options = {});
  // SIGTERM to the host; answers its exit status (or -1 if it died by signal).
  int stopHost();
  // Waits for a host that ends on its own; answers its exit status.
  int waitHost();

  std::string registrationPath() const { return serverRoot_ + "/logs/.vostrel"; }
  std::string descriptorPath(pid_t pid) const;
  // Values of "Key=" lines in a file, first occurrence.
  std::map<std::string, std::string> keyValues(const std::string& path) const;
  std::optional<int> registeredShmid() const;
  // Attaches the registered segment (remembered for removal at tear-down).
  SegmentView attachRegistered();
  // The texts of the log's lines, time stamps removed.
  std::vector<std::string> logTexts() const;
  bool logHas(const std::string& text) const;

  // Publishes sites and categories as the agent does: writes the block and
  // then raises configVersion.
  void publish(SegmentView& segment, const ConfigInfo& config);

  // Removes a segment and the semaphore set its bucket names.
  void rememberForRemoval(int shmid);

  std::string agentDir_;
  std::string serverRoot_;
  pid_t hostPid_ = -1;
  pid_t lastHostPid_ = -1;    // the last host started, also after it ended
  int earlyExitStatus_ = -1;  // of a host that ended before listening
  int port_ = 0;

 private:
  std::vector<int> segments_;
  std::vector<void*> attached_;
};

// Small builders for configuration blocks.
void addSite(ConfigInfo& config, const std::string& name,
             const std::vector<std::string>& aliases = {});
// A category with one section per pattern; '*' at either end is a wildcard,
// '*' inside separates pieces.
void addCategory(ConfigInfo& config, int site, const std::vector<std::string>& patterns);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace vostrel::testing
