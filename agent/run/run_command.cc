// run_command.cc -- preloading the shim and exec'ing the server.
#include "agent/run/run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "agent/config/agent_dirs.h"
#include "agent/files/access_check.h"
#include "agent/identity/server_identity.h"
#include "agent/run/root_setup.h"
#include "agent/run/run_supervise.h"
#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string withSlash(std::string root) {
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

// Usage first, then the root and the shim; nothing is written yet. Answers 0 with the family
// and the shim's path, or the exit status after the error on stderr.
int validate(const RunOptions& options, const FamilyTraits** family, std::string* shim) {
  *family = familyNamed(options.family);
  if (*family == nullptr) {
    std::cerr << "vostrel run: --family must be " << familyList() << "\n";
    return 2;
  }
  if (options.ibm && !(*family)->takesIbm) {
    std::cerr << "vostrel run: --ibm goes with --family " << familyList(false, true) << "\n";
    return 2;
  }
  if (options.command.empty()) {
    std::cerr << "vostrel run: no command given after --\n";
    return 2;
  }
  struct stat st {};
  if (stat(options.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "vostrel run: --root " << options.root << ": not a directory\n";
    return 1;
  }
  std::string why;
  *shim = findShim((*family)->family, options.shim, selfPath(), &why);
  if (shim->empty()) {
    std::cerr << "vostrel run: " << why << "\n";
    return 1;
  }
  return 0;
}

// What the shim reads: itself ahead of any preload already asked for, the family, the root
// and the agent directory.
void exportEnvironment(const FamilyTraits& family, const RunOptions& options,
                       const std::string& shim, const std::string& root) {
  std::string preload = shim;
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("WEB_SERVER", options.ibm ? "ibm_apache" : family.webServer, 1);
  setenv("WEB_SERVER_ROOT", root.c_str(), 1);
  setenv(files::kAgentDirVariable, agentDirectory().c_str(), 1);
}

// The first line of the root's info file (an Apache server's MPM), or "".
std::string infoLine(const std::string& root) {
  char path[4096];
  if (!files::serverStatePath(root.c_str(), std::getenv(files::kStateDirVariable),
                              files::kServerInfoName, path, sizeof path)) {
    return {};
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The agent names the server by what only this command knows: its family, root and
// configuration file (server_identity.h). Without the record it still measures.
void recordRun(const FamilyTraits& family, const RunOptions& options, const std::string& root) {
  const std::string info = infoLine(root);
  RunRecord record;
  record.root = root;
  record.family = familyLabel(family, options.ibm, family.needsMpm ? info : std::string(),
                              family.infoFile == InfoFile::kIplanetEndpoints && !info.empty());
  record.config = configOfCommand(options.command);
  if (const char* state = std::getenv(files::kStateDirVariable)) record.stateDir = state;
  std::string why;
  if (!writeRunRecord(configDirectory(agentDirectory()), record, &why)) {
    std::cerr << "vostrel run: warning: " << why << " (the agent names the server by its "
              << "endpoint only)\n";
  }
}

// The agent directory must be there before a server starts: without it the shim has nowhere
// to announce its segment, and the server would run unmetered. Answers 0 or 1 (reported).
int checkAgentDirectory(const std::string& agentDir) {
  for (const std::string& dir : {agentDir, agentDir + "/config", agentDir + "/logs"}) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::cerr << "vostrel run: the agent directory " << dir
                << " is missing: start the agent once (`vostrel agent --config FILE` creates it), "
                   "install the package, or set "
                << files::kAgentDirVariable << "\n";
      return 1;
    }
  }
  // The server's first process (started by this user) writes its descriptor and log there.
  for (const std::string& dir : {agentDir + "/config", agentDir + "/logs"}) {
    if (std::string problem = accessProblem(dir, kMayWrite | kMaySearch); !problem.empty()) {
      std::cerr << "vostrel run: " << problem << "\n";
      return 1;
    }
  }
  return 0;
}

// --wait, else VOSTREL_RUN_WAIT, else the default; nullopt (reported) when malformed.
std::optional<double> waitSeconds(const RunOptions& options) {
  if (options.wait) return *options.wait;
  const char* text = std::getenv(kRunWaitVariable);
  if (text == nullptr || *text == '\0') return kDefaultRunWait;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0' || !(value >= 0 && value <= 3600)) {
    std::cerr << "vostrel run: " << kRunWaitVariable << "=" << text
              << ": expected seconds from 0 to 3600\n";
    return std::nullopt;
  }
  return value;
}

// Answers only when the command cannot be run.
int execServer(const std::vector<std::string>& command) {
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::cerr << "vostrel run: cannot run " << command[0] << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string findShim(ServerFamily family, const std::string& explicitPath,
                     const std::string& executablePath, std::string* why) {
  if (!explicitPath.empty()) {
    if (isFile(explicitPath)) return explicitPath;
    *why = "--shim " + explicitPath + ": no such file";
    return {};
  }
  if (const char* env = std::getenv("VOSTREL_SHIM"); env && *env) {
    if (isFile(env)) return env;
    *why = std::string("VOSTREL_SHIM=") + env + ": no such file";
    return {};
  }
  const std::string name = traitsOf(family).shimLibrary;
  const std::string bin = directoryOf(executablePath);
  std::vector<std::string> tried;
  for (const std::string& dir : {bin + "/../lib/vostrel", bin + "/../shim", bin}) {
    std::string candidate = dir;
    candidate += "/";
    candidate += name;
    char resolved[4096];
    if (isFile(candidate) && realpath(candidate.c_str(), resolved)) return resolved;
    tried.push_back(candidate);
  }
  *why = "cannot find " + name + " (tried";
  for (const auto& t : tried) *why += " " + t;
  *why += "); give --shim PATH or VOSTREL_SHIM";
  return {};
}

int runServer(const RunOptions& options) {
  const FamilyTraits* family = nullptr;
  std::string shim;
  if (int status = validate(options, &family, &shim); status != 0) return status;
  const auto wait = waitSeconds(options);
  if (!wait) return 2;
  const std::string agentDir = agentDirectory();
  // A wait of 0 keeps the server in this process, as a plain exec would, and checks nothing.
  if (*wait > 0) {
    if (int status = checkAgentDirectory(agentDir); status != 0) return status;
  }
  const std::string root = withSlash(options.root);
  if (int status = prepareRoot(*family, options, root); status != 0) return status;
  recordRun(*family, options, root);
  exportEnvironment(*family, options, shim, root);
  if (*wait == 0) return execServer(options.command);
  return superviseServer(options.command, {root, agentDir, *wait});
}

}  // namespace vostrel::agent
