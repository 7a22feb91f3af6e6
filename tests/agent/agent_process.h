// agent_process.h -- helpers of the agent's tests: a temporary agent
// directory, the `vostrel` binary run as a real process, HTTP requests to it,
// and waiting for a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::testing {

// A fresh directory below $TMPDIR (or /tmp) with config/, logs/, data/;
// removed with its content at the end.
class TempAgentDir {
 public:
  TempAgentDir();
  ~TempAgentDir();
  const std::string& path() const { return path_; }
  std::string config() const { return path_ + "/config"; }
  // Writes `text` into <dir>/<name> and answers the path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Removes the segments and semaphores that the descriptor files of a config
// directory name (only those created by the named process): what a server
// killed in a failing test leaves behind.
void removeLeftoverSegments(const std::string& configDir);

// A loopback port that was free a moment ago.
int freePort();

// What a finished process printed.
struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `vostrel ARGS...` with extra environment entries; waits for the end
// (killing it after `timeout`).
Output runVostrel(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {},
                  std::chrono::seconds timeout = std::chrono::seconds(30));

// `vostrel agent` running in the background, stderr captured to a file.
class AgentProcess {
 public:
  // `runAs`: a uid and gid the process takes (without supplementary groups)
  // before it runs, for an agent that is not root. `listenPort` > 0: no
  // --listen is given, the agent listens where its configuration says, on
  // that port of 127.0.0.1; else on a free loopback port unless `args` name
  // their own --listen ADDRESS:PORT. VOSTREL_AGENT_DIR is `agentDir` unless `env`
  // sets it (empty: unset).
  AgentProcess(const std::string& agentDir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               std::optional<std::pair<uid_t, gid_t>> runAs = std::nullopt, int listenPort = 0);
  ~AgentProcess();  // SIGTERM, then SIGKILL after 5 s
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string listen() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until it answers on /api/v1/servers; false on a timeout or exit.
  bool waitReady(std::chrono::seconds timeout = std::chrono::seconds(20));
  int terminate();  // SIGTERM and wait; the exit status
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
};

// GET http://127.0.0.1:<port><path>: the body, or nullopt unless status 200.
std::optional<std::string> httpGet(int port, const std::string& path);

// Runs `promtool check metrics` on the text; answers its output ("" when clean) and its exit
// status in `status`.
std::string promtoolCheck(const std::string& text, int* status);

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

}  // namespace vostrel::testing
