// agent_dirs.cc -- creating the agent directory with safe modes.
#include "agent/config/agent_dirs.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/config/settings.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

// Creates the agent directory with its logs, config and data folders and settles which group they
// belong to. prepareAgentDirectory asks agentGroup once, makes the missing parents, then runs
// ensure on the directory before its three folders, as a folder cannot be made without its parent.
// A numeric group value is taken as the id, other text is looked up by name, and an unset, empty
// or unknown value falls back to the effective group.
gid_t agentGroup() {
  const char* name = std::getenv(files::kGroupVariable);
  if (name && *name) {
    char* end = nullptr;
    long number = std::strtol(name, &end, 10);
    if (*end == '\0' && number >= 0) return static_cast<gid_t>(number);
    if (struct group* g = getgrnam(name)) return g->gr_gid;
  }
  return getegid();
}

bool ensure(const std::string& path, mode_t mode, gid_t group, std::vector<std::string>& warnings,
            std::string* why) {
  // lstat does not follow links, so a symbolic link here is refused even when it points to a
  // directory.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (why) *why = path + " exists and is not a directory";
      return false;
    }
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
      warnings.push_back(path + " is writable by every user");
    }
    // An existing directory returns before chown and chmod and so keeps its mode and group.
    return true;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    if (why) *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkdir applies the umask and may drop the set-group-id bit: set both.
  if (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    // Not fatal, unlike a failed chmod: the folder exists and goes on with the group it has.
    warnings.push_back("cannot give " + path + " to group " + std::to_string(group) + ": " +
                       std::strerror(errno));
  }
  if (chmod(path.c_str(), mode) != 0) {
    if (why) *why = "cannot set the mode of " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string agentDirectory() { return resolveAgentDir().value; }

std::string configDirectory(const std::string& agentDir) { return agentDir + "/config"; }

bool prepareAgentDirectory(const std::string& agentDir, std::vector<std::string>& warnings,
                           std::string* why) {
  gid_t group = agentGroup();
  // Parents of the directory itself (e.g. /opt/vostrel) are made as mkdir -p
  // would, with ordinary modes.
  for (std::size_t slash = agentDir.find('/', 1); slash != std::string::npos;
       slash = agentDir.find('/', slash + 1)) {
    // The search starts at 1 to pass over the root's slash: "/opt/vostrel/agent" gives "/opt",
    // then "/opt/vostrel", and leaves the last part to ensure.
    std::string parent = agentDir.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      if (why) *why = "cannot create " + parent + ": " + std::strerror(errno);
      return false;
    }
  }
  return ensure(agentDir, 0755, group, warnings, why) &&
         ensure(agentDir + "/logs", 02771, group, warnings, why) &&
         ensure(agentDir + "/config", 02770, group, warnings, why) &&
         ensure(agentDir + "/data", 02770, group, warnings, why);
}

}  // namespace vostrel::agent
