// run_command.cc -- preloading the shim and exec'ing the server.
#include "agent/run_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "agent/agent_dirs.h"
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

std::string selfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string withSlash(std::string root) {
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

// Runs `argv` with stdout captured (stderr discarded, no shim preloaded) and
// answers what it printed; empty when it could not run.
std::string captureOutput(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    dup2(pipeFds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    unsetenv("LD_PRELOAD");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 && output.size() < (1 << 20)) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return output;
}

bool looksLikeApache(const std::string& command) {
  std::string base = command.substr(command.rfind('/') + 1);
  return base.rfind("apache2", 0) == 0 || base.rfind("httpd", 0) == 0 ||
         base.rfind("apachectl", 0) == 0 || base.rfind("apache2ctl", 0) == 0;
}

// `COMMAND -V` with the options that choose the configuration (-d, -f, -C,
// -c, -D), since a server whose MPM is a loaded module names it only once it
// has read its configuration.
std::vector<std::string> versionCommand(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {command[0]};
  for (std::size_t i = 1; i + 1 < command.size(); ++i) {
    const std::string& word = command[i];
    if (word == "-d" || word == "-f" || word == "-C" || word == "-c" || word == "-D") {
      argv.push_back(word);
      argv.push_back(command[++i]);
    }
  }
  argv.emplace_back("-V");
  return argv;
}

// Replaces the file's content without following a symbolic link.
bool writeInfoFile(const std::string& path, const std::string& content, std::string* why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!ok) *why = "cannot write " + path;
  return ok;
}

}  // namespace

std::string shimLibraryName(const std::string& family) {
  if (family == "apache") return "libapache_vo_hx.so";
  if (family == "apache2") return "libapache2_vo_hx.so";
  if (family == "netscape") return "libnes_vo_hx.so";
  return {};
}

std::string findShim(const std::string& family, const std::string& explicitPath,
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
  const std::string name = shimLibraryName(family);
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

std::string mpmFromVersionOutput(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t at = line.find("Server MPM:");
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + std::strlen("Server MPM:")));
    std::string word;
    rest >> word;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
  }
  return {};
}

std::optional<std::string> endpointLine(const std::string& endpoint) {
  std::string flag = "web";
  std::string address = endpoint;
  std::size_t hash = endpoint.find('#');
  if (hash != std::string::npos) {
    flag = endpoint.substr(0, hash);
    address = endpoint.substr(hash + 1);
    if (flag != "on" && flag != "web") return std::nullopt;
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
  std::string port = address.substr(colon + 1);
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  for (char c : address) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '#') return std::nullopt;
  }
  return flag + "#" + address;
}

int runServer(const RunOptions& options) {
  const std::string name = shimLibraryName(options.family);
  if (name.empty()) {
    std::cerr << "vostrel run: --family must be apache, apache2 or netscape\n";
    return 2;
  }
  if (options.ibm && options.family == "netscape") {
    std::cerr << "vostrel run: --ibm goes with --family apache or apache2\n";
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
  std::string shim = findShim(options.family, options.shim, selfPath(), &why);
  if (shim.empty()) {
    std::cerr << "vostrel run: " << why << "\n";
    return 1;
  }
  const std::string root = withSlash(options.root);
  char infoBuffer[4096];
  if (!files::serverStatePath(root.c_str(), std::getenv(files::kStateDirVariable),
                              files::kServerInfoName, infoBuffer, sizeof infoBuffer)) {
    std::cerr << "vostrel run: --root " << options.root << ": path too long\n";
    return 1;
  }
  const std::string infoPath = infoBuffer;
  // The info file's directory: the root's logs/, or VOSTREL_STATE_DIR.
  const std::string logs = infoPath.substr(0, infoPath.rfind('/'));
  if (options.family == "netscape") {
    const bool iplanet6 = isFile(root + "config/server.xml");
    if (!options.endpoints.empty() && !iplanet6) {
      std::cerr << "vostrel run: --endpoint is for iPlanet 6 servers (" << root
                << "config/server.xml is missing)\n";
      return 2;
    }
    if (iplanet6) {
      std::string content;
      for (const auto& e : options.endpoints) {
        auto line = endpointLine(e);
        if (!line) {
          std::cerr << "vostrel run: --endpoint " << e << ": expected [on|web]#ADDRESS:PORT\n";
          return 2;
        }
        content += *line + "\n";
      }
      if (content.empty() && !isFile(infoPath)) {
        std::cerr << "vostrel run: an iPlanet 6 server needs --endpoint [on|web]#ADDRESS:PORT "
                     "(or an existing "
                  << infoPath << ")\n";
        return 2;
      }
      mkdir(logs.c_str(), 0755);
      if (!content.empty() && !writeInfoFile(infoPath, content, &why)) {
        std::cerr << "vostrel run: " << why << "\n";
        return 1;
      }
    }
  } else {
    std::string mpm = options.mpm;
    if (mpm.empty() && looksLikeApache(options.command[0])) {
      mpm = mpmFromVersionOutput(captureOutput(versionCommand(options.command)));
    }
    if (mpm.empty() && options.family == "apache2") {
      std::cerr << "vostrel run: cannot tell the MPM of " << options.command[0]
                << " (no \"Server MPM:\" from -V); give --mpm NAME\n";
      return 2;
    }
    if (!mpm.empty()) {
      mkdir(logs.c_str(), 0755);
      if (!writeInfoFile(infoPath, mpm + "\n", &why)) {
        std::cerr << "vostrel run: " << why << "\n";
        return 1;
      }
    }
  }
  std::string preload = shim;
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  const char* webServer = options.family == "netscape" ? "netscape"
                          : options.ibm                ? "ibm_apache"
                                                       : "apache";
  setenv("WEB_SERVER", webServer, 1);
  setenv("WEB_SERVER_ROOT", root.c_str(), 1);
  setenv(files::kAgentDirVariable, agentDirectory().c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : options.command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::cerr << "vostrel run: cannot run " << options.command[0] << ": " << std::strerror(errno)
            << "\n";
  return 1;
}

}  // namespace vostrel::agent
