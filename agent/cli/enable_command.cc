// enable_command.cc -- writing and removing the servers' systemd drop-ins.
#include "agent/cli/enable_command.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "agent/config/agent_dirs.h"
#include "agent/run/run_command.h"
#include "common/discovery/server_config.h"
#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

// Debian's units and paths. Apache uses its 2.x shim, reading the tree apache2.conf includes.
constexpr InstalledServer kServers[] = {
    {"apache2", "apache2", ServerFamily::kApache2, "/etc/apache2", "/etc/apache2/apache2.conf",
     "www-data"},
    {"nginx", "nginx", ServerFamily::kNginx, "/etc/nginx", "/etc/nginx/nginx.conf", "www-data"},
    {"lighttpd", "lighttpd", ServerFamily::kLighttpd, "/etc/lighttpd",
     "/etc/lighttpd/lighttpd.conf", "www-data"},
};

constexpr const char* kDefaultGroup = "vostrel";

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "/" ? std::string() : path;
}

// systemd splits Environment= on blanks: an assignment with one is quoted whole.
std::string environmentLine(const std::string& name, const std::string& value) {
  std::string assignment = name + "=" + value;
  if (assignment.find_first_of(" \t\"\\") == std::string::npos) {
    return "Environment=" + assignment + "\n";
  }
  std::string quoted;
  for (char c : assignment) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Environment=\"" + quoted + "\"\n";
}

bool makeDirectories(const std::string& path, mode_t mode, std::string* why) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot create " + path.substr(0, slash) + ": " + std::strerror(errno);
      return false;
    }
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Replaces the file through a temporary name, so that systemd never reads half of it.
bool writeFile(const std::string& path, const std::string& text, std::string* why) {
  const std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fchmod(fd, 0644) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Runs a command to its end; answers its exit status (127 when it could not run).
int runToEnd(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

bool userInGroup(const std::string& user, const struct group& g) {
  if (struct passwd* pw = getpwnam(user.c_str()); pw && pw->pw_gid == g.gr_gid) return true;
  for (char** member = g.gr_mem; member && *member; ++member) {
    if (user == *member) return true;
  }
  return false;
}

// The workers' user joins the agent's group: their processes then write the agent's log
// and read the state files. Answers false when it was needed and failed.
bool addWorkersToGroup(const InstalledServer& server, const std::string& group, bool system) {
  const std::vector<std::string> command = {"usermod", "-a", "-G", group, server.workerUser};
  if (!system) {
    std::cout << "not under --root: on the system, `" << joined(command) << "`\n";
    return true;
  }
  struct group* g = getgrnam(group.c_str());
  if (g == nullptr) {
    std::cerr << "vostrel enable: group " << group
              << " does not exist: install the package or create it (`addgroup --system " << group
              << "`), or set VOSTREL_GROUP\n";
    return false;
  }
  if (getpwnam(server.workerUser) == nullptr) {
    std::cerr << "vostrel enable: user " << server.workerUser << " does not exist (is "
              << server.name << " installed?)\n";
    return false;
  }
  if (userInGroup(server.workerUser, *g)) {
    std::cout << server.workerUser << " is already in group " << group << "\n";
    return true;
  }
  if (int status = runToEnd(command); status != 0) {
    std::cerr << "vostrel enable: `" << joined(command) << "` failed (status " << status << ")\n";
    return false;
  }
  std::cout << "added " << server.workerUser << " to group " << group << "\n";
  return true;
}

// daemon-reload when systemd runs this system; otherwise what to do.
void reloadSystemd(const InstalledServer& server, bool system, const char* verb) {
  const std::string unit = std::string(server.unit) + ".service";
  if (system && access("/run/systemd/system", F_OK) == 0) {
    if (runToEnd({"systemctl", "daemon-reload"}) != 0) {
      std::cerr << "vostrel " << verb << ": `systemctl daemon-reload` failed; run it by hand\n";
    }
    std::cout << "restart the server for it to take effect: systemctl restart " << unit << "\n";
    return;
  }
  std::cout << (system ? "systemd is not running: " : "not under --root: ")
            << "run `systemctl daemon-reload` and `systemctl restart " << unit
            << "` where systemd runs\n";
}

const InstalledServer* chosen(const EnableOptions& options, const char* verb) {
  const InstalledServer* server = installedServerNamed(options.server);
  if (server == nullptr) {
    std::cerr << "vostrel " << verb << ": " << options.server << ": expected";
    for (const auto& s : kServers) std::cerr << " " << s.name;
    std::cerr << "\n";
  }
  return server;
}

}  // namespace

std::span<const InstalledServer> installedServers() { return kServers; }

const InstalledServer* installedServerNamed(const std::string& name) {
  for (const InstalledServer& server : kServers) {
    if (name == server.name) return &server;
  }
  return nullptr;
}

std::string dropInPath(const InstalledServer& server, const std::string& root) {
  return withoutTrailingSlash(root) + "/etc/systemd/system/" + server.unit +
         ".service.d/vostrel.conf";
}

std::string dropInText(const InstalledServer& server, const std::string& shim,
                       const std::string& agentDir, const std::string& group) {
  std::string text = "# Written by `vostrel enable " + std::string(server.name) +
                     "`; `vostrel disable " + server.name +
                     "` removes it.\n# Starts the server with the vostrel shim preloaded.\n"
                     "[Service]\n";
  text += environmentLine("LD_PRELOAD", shim);
  text += environmentLine("WEB_SERVER", traitsOf(server.family).webServer);
  text += environmentLine("WEB_SERVER_ROOT", server.serverRoot);
  text += environmentLine(vostrel::kServerConfigVariable, server.serverConfig);
  text += environmentLine(files::kStateDirVariable, agentDir + "/" + server.unit);
  text += environmentLine(files::kAgentDirVariable, agentDir);
  text += environmentLine(files::kGroupVariable, group);
  return text;
}

std::string agentGroupName() {
  const char* group = std::getenv(files::kGroupVariable);
  return group && *group ? group : kDefaultGroup;
}

int enableCommand(const EnableOptions& options) {
  const InstalledServer* server = chosen(options, "enable");
  if (server == nullptr) return 2;
  std::string why;
  const std::string shim = findShim(server->family, options.shim, selfPath(), &why);
  if (shim.empty()) {
    std::cerr << "vostrel enable: " << why << "\n";
    return 1;
  }
  const std::string agentDir = agentDirectory();
  const std::string group = agentGroupName();
  const std::string text = dropInText(*server, shim, agentDir, group);
  const std::string path = dropInPath(*server, options.root);
  if (options.print) {
    std::cout << "# " << path << "\n" << text;
    return 0;
  }
  const bool system = withoutTrailingSlash(options.root).empty();
  const std::string stateDir = withoutTrailingSlash(options.root) + agentDir + "/" + server->unit;
  if (!makeDirectories(path.substr(0, path.rfind('/')), 0755, &why) ||
      !writeFile(path, text, &why) || !makeDirectories(stateDir, 02770, &why)) {
    std::cerr << "vostrel enable: " << why << "\n";
    return 1;
  }
  // The server's parent writes its registration there; the workers, in the group, read it.
  struct group* g = getgrnam(group.c_str());
  if ((g != nullptr && chown(stateDir.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) ||
      chmod(stateDir.c_str(), 02770) != 0) {
    std::cerr << "vostrel enable: cannot give " << stateDir << " to group " << group << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "wrote " << path << "\n";
  if (!addWorkersToGroup(*server, group, system)) return 1;
  reloadSystemd(*server, system, "enable");
  return 0;
}

int disableCommand(const EnableOptions& options) {
  const InstalledServer* server = chosen(options, "disable");
  if (server == nullptr) return 2;
  const std::string path = dropInPath(*server, options.root);
  if (options.print) {
    std::cout << "would remove " << path << "\n";
    return 0;
  }
  if (unlink(path.c_str()) != 0) {
    if (errno != ENOENT) {
      std::cerr << "vostrel disable: cannot remove " << path << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    std::cout << server->name << " is not enabled (no " << path << ")\n";
    return 0;
  }
  rmdir(path.substr(0, path.rfind('/')).c_str());  // only when nothing else is in it
  std::cout << "removed " << path << "\n";
  reloadSystemd(*server, withoutTrailingSlash(options.root).empty(), "disable");
  return 0;
}

}  // namespace vostrel::agent
