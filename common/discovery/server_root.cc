// server_root.cc -- the server root, its file paths and the values the readers fill.
#include "common/discovery/server_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/layout/state_files.h"

namespace vostrel {

char rootDir[kRootDirSize];
int32_t maxNumProcess = 1;
int32_t numSemaphores = -1;
char workerUser[kWorkerNameSize];
char workerGroup[kWorkerNameSize];
char webserverRoot[kRootDirSize];
char serverFamily[kServerFamilySize];

void setServerFamily(const char* name) {
  std::snprintf(serverFamily, sizeof serverFamily, "%s", name);
}
char serverPidFile[kRootDirSize];
char stateDir[kRootDirSize];

bool setRootDir(const char* root) {
  size_t length = std::strlen(root);
  bool slash = length > 0 && root[length - 1] == '/';
  if (length + (slash ? 0 : 1) >= static_cast<size_t>(kRootDirSize)) {
    logMessage("Error: server root of %zu characters is too long", length);
    return false;
  }
  const char* state = std::getenv(files::kStateDirVariable);
  if (state != nullptr && std::strlen(state) >= static_cast<size_t>(kRootDirSize)) {
    logMessage("Error: %s of %zu characters is too long", files::kStateDirVariable,
               std::strlen(state));
    return false;
  }
  std::snprintf(stateDir, sizeof stateDir, "%s", state != nullptr ? state : "");
  std::memcpy(rootDir, root, length);
  if (!slash) rootDir[length++] = '/';
  rootDir[length] = '\0';
  return true;
}

bool serverFilePath(char* out, int size, const char* relative) {
  int length = std::snprintf(out, static_cast<size_t>(size), "%s%s", rootDir, relative);
  return length >= 0 && length < size;
}

void clearServerRoot() {
  rootDir[0] = '\0';
  maxNumProcess = 1;
  numSemaphores = -1;
  workerUser[0] = '\0';
  workerGroup[0] = '\0';
  webserverRoot[0] = '\0';
  serverPidFile[0] = '\0';
  stateDir[0] = '\0';
}

}  // namespace vostrel
