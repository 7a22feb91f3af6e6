// process_probe.cc -- reading /proc for the shim, the user and the children of a server.
#include "agent/reading/process_probe.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/identity/server_family.h"

namespace vostrel::agent {
namespace {

// Keeps only names that are wholly a positive decimal number: "123" gives 123, while "self", "12a"
// and ".." are dropped. An unopenable directory gives an empty list.
std::vector<int> numericEntries(const std::string& dir) {
  std::vector<int> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* entry = readdir(d)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && value > 0) found.push_back(static_cast<int>(value));
  }
  closedir(d);
  return found;
}

bool isShimPath(const std::string& path) {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is compared.
  const std::string base = path.substr(path.rfind('/') + 1);
  for (const FamilyTraits& family : serverFamilies()) {
    if (base == family.shimLibrary) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> mappedShim(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return std::nullopt;
  std::string line;
  bool readAny = false;
  while (std::getline(maps, line)) {
    readAny = true;
    // The columns before the path hold no slash, so the first one starts the path, spaces
    // included.
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // The kernel appends this 10-character mark once a mapped file is unlinked; left on, the base
    // name would match no family.
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
      path.resize(path.size() - 10);
    }
    if (isShimPath(path)) return path;
  }
  // An unreadable file opens but reads nothing (another user's process).
  if (!readAny) return std::nullopt;
  return std::string();
}

std::vector<int> processesWithShim() {
  std::vector<int> found;
  for (int pid : numericEntries("/proc")) {
    // Processes whose maps this user cannot read are left out, just like those without a shim.
    auto shim = mappedShim(pid);
    if (shim && !shim->empty()) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<uid_t> processUser(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The real uid comes first: "Uid: 0 33 33 33" gives 33.
      std::istringstream fields(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (fields >> real >> effective) return static_cast<uid_t>(effective);
    }
  }
  return std::nullopt;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // Each thread's file lists only the children that thread created, so reading the main thread's
  // alone would miss some.
  for (int task : numericEntries(tasks)) {
    std::ifstream list(tasks + "/" + std::to_string(task) + "/children");
    int child;
    while (list >> child) children.push_back(child);
  }
  return children;
}

std::string processName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Signal 0 only tests existence, and EPERM means the process exists under another user. Zero and
// negative pids would address process groups. An unreaped zombie still counts as running.
bool processRuns(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace vostrel::agent
