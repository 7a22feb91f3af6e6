// root_setup.cc -- the info file of the server root: Apache's MPM, iPlanet 6's endpoints.
#include "agent/run/root_setup.h"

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
#include <vector>

#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// The info file: the root's logs/.vostrel_info, or in VOSTREL_STATE_DIR; empty when the path
// does not fit.
std::string infoPathFor(const std::string& root) {
  char path[4096];
  if (!files::serverStatePath(root.c_str(), std::getenv(files::kStateDirVariable),
                              files::kServerInfoName, path, sizeof path)) {
    return {};
  }
  return path;
}

// Creates the info file's directory (the root's logs/, or the state directory).
void makeInfoDirectory(const std::string& infoPath) {
  mkdir(infoPath.substr(0, infoPath.rfind('/')).c_str(), 0755);
}

// Writes the info file; answers 0 or 1 (reported).
int writeRootInfo(const std::string& root, const std::string& content) {
  const std::string infoPath = infoPathFor(root);
  if (infoPath.empty()) {
    std::cerr << "vostrel run: --root " << root << ": path too long\n";
    return 1;
  }
  makeInfoDirectory(infoPath);
  std::string why;
  if (writeInfoFile(infoPath, content, &why)) return 0;
  std::cerr << "vostrel run: " << why << "\n";
  return 1;
}

// The MPM given or named by the command's -V; an Apache 2 server must have one.
int prepareApacheRoot(const FamilyTraits& family, const RunOptions& options,
                      const std::string& root) {
  std::string mpm = options.mpm;
  if (mpm.empty() && looksLikeApache(options.command[0])) {
    mpm = mpmFromVersionOutput(captureOutput(versionCommand(options.command)));
  }
  if (mpm.empty() && family.needsMpm) {
    std::cerr << "vostrel run: cannot tell the MPM of " << options.command[0]
              << " (no \"Server MPM:\" from -V); give --mpm NAME\n";
    return 2;
  }
  return mpm.empty() ? 0 : writeRootInfo(root, mpm + "\n");
}

// iPlanet 6 (a root with config/server.xml) lists its endpoints, given or already there;
// Netscape 4 takes none.
int prepareIplanetRoot(const RunOptions& options, const std::string& root) {
  const bool iplanet6 = isFile(root + "config/server.xml");
  if (!options.endpoints.empty() && !iplanet6) {
    std::cerr << "vostrel run: --endpoint is for iPlanet 6 servers (" << root
              << "config/server.xml is missing)\n";
    return 2;
  }
  if (!iplanet6) return 0;
  std::string content;
  for (const auto& e : options.endpoints) {
    auto line = endpointLine(e);
    if (!line) {
      std::cerr << "vostrel run: --endpoint " << e << ": expected [on|web]#ADDRESS:PORT\n";
      return 2;
    }
    content += *line + "\n";
  }
  const std::string infoPath = infoPathFor(root);
  if (content.empty() && !isFile(infoPath)) {
    std::cerr << "vostrel run: an iPlanet 6 server needs --endpoint [on|web]#ADDRESS:PORT "
                 "(or an existing "
              << infoPath << ")\n";
    return 2;
  }
  if (content.empty()) {
    makeInfoDirectory(infoPath);
    return 0;
  }
  return writeRootInfo(root, content);
}

}  // namespace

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

int prepareRoot(const FamilyTraits& family, const RunOptions& options, const std::string& root) {
  switch (family.infoFile) {
    case InfoFile::kApacheMpm:
      return prepareApacheRoot(family, options, root);
    case InfoFile::kIplanetEndpoints:
      return prepareIplanetRoot(options, root);
    case InfoFile::kNone:
      break;
  }
  return 0;
}

}  // namespace vostrel::agent
