// agent_dir.cc -- the agent directory setting, read once per process.
#include "common/base/agent_dir.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/layout/agent_files.h"

namespace vostrel {
namespace {

// The longest directory kept is 3,999 characters, which leaves 97 bytes of a path buffer for the
// slash, the suffix and the NUL.
constexpr std::size_t kDirSize = 4000;
constexpr std::size_t kPathSize = 4096;  // room for every suffix after the directory

struct AgentPaths {
  char dir[kDirSize];
  char log[kPathSize];
  char descriptorPrefix[kPathSize];
  char configDir[kPathSize];
  char lock[kPathSize];
  char totals[kPathSize];
  char agentLock[kPathSize];
};

// Written only by buildPaths under pathsOnce and read-only afterwards, so readers need no lock.
AgentPaths paths;
pthread_once_t pathsOnce = PTHREAD_ONCE_INIT;

void buildPaths() {
  const char* dir = std::getenv(files::kAgentDirVariable);
  // An empty variable counts as unset; otherwise the paths would start at the file system's root.
  if (dir == nullptr || dir[0] == '\0') dir = files::kDefaultAgentDir;
  std::size_t length = std::strlen(dir);
  while (length > 1 && dir[length - 1] == '/') --length;  // "/x/" names "/x"
  if (length >= kDirSize) length = kDirSize - 1;
  // Copies by length because trimming or cutting may end the text before its own NUL.
  std::memcpy(paths.dir, dir, length);
  paths.dir[length] = '\0';
  // Every path starts from the trimmed copy, not the raw variable: "/srv/a//" gives "/srv/a" and
  // "/srv/a/config".
  std::snprintf(paths.log, kPathSize, "%s/%s", paths.dir, files::kLogRelative);
  std::snprintf(paths.descriptorPrefix, kPathSize, "%s/%s", paths.dir,
                files::kDescriptorPrefixRelative);
  std::snprintf(paths.configDir, kPathSize, "%s/config", paths.dir);
  std::snprintf(paths.lock, kPathSize, "%s/%s", paths.dir, files::kLockRelative);
  std::snprintf(paths.totals, kPathSize, "%s/%s", paths.dir, files::kTotalsRelative);
  std::snprintf(paths.agentLock, kPathSize, "%s/%s", paths.dir, files::kAgentLockRelative);
}

const AgentPaths& readPaths() {
  // Threads racing on the first call wait here until buildPaths has returned, so none sees
  // half-built paths.
  pthread_once(&pathsOnce, buildPaths);
  return paths;
}

}  // namespace

// Each accessor goes through readPaths, so any of them may come first.
const char* agentDir() { return readPaths().dir; }
const char* agentLogPath() { return readPaths().log; }
const char* agentDescriptorPrefix() { return readPaths().descriptorPrefix; }
const char* agentConfigDir() { return readPaths().configDir; }
const char* agentLockPath() { return readPaths().lock; }
const char* agentTotalsPath() { return readPaths().totals; }
const char* agentRunningLockPath() { return readPaths().agentLock; }

}  // namespace vostrel
