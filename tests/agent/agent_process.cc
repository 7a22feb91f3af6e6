// agent_process.cc -- temp directories, processes and HTTP for the agent tests.
#include "tests/agent/agent_process.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/identity/descriptor.h"
#include "common/layout/records.h"

namespace vostrel::testing {
namespace {

// Runs the vostrel binary as a real child process and supplies what tests need around it: scratch
// directories, ports, HTTP requests, polling and cleanup of shared memory. The one-shot run and
// the background agent share one fork-and-exec helper, which sends stdout and stderr to files that
// are read back as text. The agent object holds its child's pid: a positive value means the child
// is still to be reaped, and both waiting for readiness and terminating set it to -1 once that has
// happened.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& outPath, const std::string& errPath,
            std::optional<std::pair<uid_t, gid_t>> runAs = std::nullopt) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Opened before the identity changes below, so the files are created with the caller's rights
    // even where the new user could not write.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    // Groups go first, the uid last: after giving up root the process could no longer change its
    // groups. A failure ends the child with 126 before the binary is executed.
    if (runAs &&
        (setgroups(0, nullptr) != 0 || setgid(runAs->second) != 0 || setuid(runAs->first) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VOSTREL_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VOSTREL_BINARY, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  return pid;
}

int waitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Checked after waitpid, so a child that has ended is still noticed on the last round. SIGKILL
    // cannot be caught, so the blocking wait that follows ends and reaps the child.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exit code 3 gives 3; a child ended by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TempAgentDir::TempAgentDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vostrel-agent-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp");
  path_ = buffer.data();
  for (const char* sub : {"/config", "/logs", "/data"}) mkdir((path_ + sub).c_str(), 0770);
}

TempAgentDir::~TempAgentDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempAgentDir::write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  std::ofstream(path) << text;
  return path;
}

void removeLeftoverSegments(const std::string& configDir) {
  for (const auto& d : agent::listDescriptors(configDir, nullptr)) {
    struct shmid_ds ds {};
    // An id may have been reused since the descriptor was written, so a segment is touched only if
    // its creator is the named process.
    if (shmctl(d.shmid, IPC_STAT, &ds) != 0 || ds.shm_cpid != d.pid) continue;
    // The size must match the descriptor's bucket count before the loop indexes the buckets. The
    // semaphore ids are read from the segment itself, so this has to come before its removal.
    if (ds.shm_segsz == segmentSize(d.structures)) {
      void* base = shmat(d.shmid, nullptr, SHM_RDONLY);
      if (base != reinterpret_cast<void*>(-1)) {
        auto* buckets = reinterpret_cast<ResultStruct*>(static_cast<char*>(base) + kConfigInfoSize);
        for (int b = 0; b < d.structures; ++b) semctl(buckets[b].semId, 0, IPC_RMID);
        shmdt(base);
      }
    }
    shmctl(d.shmid, IPC_RMID, nullptr);
  }
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the initialisation, which lets the kernel pick one; getsockname reads
  // back its choice.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

Output runVostrel(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
  TempAgentDir scratch;
  std::string out = scratch.path() + "/out", err = scratch.path() + "/err";
  pid_t pid = spawn(args, env, out, err);
  Output result;
  // The output is read after the child is reaped, so nothing more is written by it, and before
  // scratch removes the files on return.
  result.status = waitStatus(pid, timeout);
  result.out = slurp(out);
  result.err = slurp(err);
  return result;
}

AgentProcess::AgentProcess(const std::string& agentDir, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<std::pair<uid_t, gid_t>> runAs, int listenPort) {
  logPath_ = agentDir + "/logs/agent.err";
  std::vector<std::string> all = {"agent"};
  if (listenPort > 0) {
    port_ = listenPort;  // where the configuration file has it listen
  } else if (auto listen = std::find(args.begin(), args.end(), "--listen");
             listen != args.end() && listen + 1 != args.end()) {
    port_ = std::stoi(listen[1].substr(listen[1].rfind(':') + 1));
  } else {
    port_ = freePort();
    all.insert(all.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
  }
  all.insert(all.end(), args.begin(), args.end());
  auto environment = env;
  environment.emplace("VOSTREL_AGENT_DIR", agentDir);
  pid_ = spawn(all, environment, agentDir + "/logs/agent.out", logPath_, runAs);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) terminate();
}

bool AgentProcess::waitReady(std::chrono::seconds timeout) {
  return eventually(
             [&] {
               int status = 0;
               if (waitpid(pid_, &status, WNOHANG) == pid_) {
                 // The child is reaped here, so the pid is dropped: terminate must not signal a
                 // number the system may have given to another process.
                 pid_ = -1;
                 return true;  // ended: stop waiting, answer below
               }
               return httpGet(port_, "/api/v1/servers").has_value();
             },
             timeout) &&
         pid_ > 0;
}

int AgentProcess::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = waitStatus(pid_, std::chrono::seconds(5));
  pid_ = -1;
  return status;
}

std::string AgentProcess::log() const { return slurp(logPath_); }

std::optional<std::string> httpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(5, 0);
  auto response = client.Get(path);
  if (!response || response->status != 200) return std::nullopt;
  return response->body;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once, even with a timeout of 0.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string promtoolCheck(const std::string& text, int* status) {
  TempAgentDir scratch;
  const std::string in = scratch.write("metrics.txt", text);
  FILE* pipe = popen(("promtool check metrics < " + in + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[1024];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose gives a wait status, so a shell that cannot find promtool yields 127. With no pipe the
  // -1 does not count as an exit, and the caller's status is -1.
  int raw = pipe ? pclose(pipe) : -1;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

}  // namespace vostrel::testing
