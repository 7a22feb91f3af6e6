// server_root.cc -- the server root, its file paths and the values the readers fill.
#include "common/discovery/server_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/discovery/line_reader.h"
#include "common/layout/state_files.h"

namespace vostrel {

namespace {

char moduleRoot[kRootDirSize];

}  // namespace

bool keepModuleServerRoot(const char* root) {
  size_t length = std::strlen(root);
  if (length + 1 >= sizeof moduleRoot) return false;
  std::memcpy(moduleRoot, root, length + 1);
  return true;
}

const char* moduleServerRoot() { return moduleRoot; }

void setServerFamily(ServerIdentity& identity, const char* name) {
  std::snprintf(identity.serverFamily, sizeof identity.serverFamily, "%s", name);
}

void readNumSemaphores(ServerIdentity& identity) {
  if (const char* semaphores = std::getenv("NUM_SEMAPHORES")) {
    identity.numSemaphores = toInt(semaphores);
  } else {
    printErrorMsg(" cannot find NUM_SEMAPHORES env-varible");
    identity.numSemaphores = -1;
  }
}

bool setRootDir(ServerIdentity& identity, const char* root) {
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
  std::snprintf(identity.stateDir, sizeof identity.stateDir, "%s", state != nullptr ? state : "");
  std::memcpy(identity.rootDir, root, length);
  if (!slash) identity.rootDir[length++] = '/';
  identity.rootDir[length] = '\0';
  return true;
}

bool serverFilePath(const ServerIdentity& identity, char* out, int size, const char* relative) {
  int length = std::snprintf(out, static_cast<size_t>(size), "%s%s", identity.rootDir, relative);
  return length >= 0 && length < size;
}

void clearServerRoot() {
  serverIdentity.rootDir[0] = '\0';
  serverIdentity.maxNumProcess = 1;
  serverIdentity.numSemaphores = -1;
  serverIdentity.workerUser[0] = '\0';
  serverIdentity.workerGroup[0] = '\0';
  moduleRoot[0] = '\0';
  serverIdentity.serverPidFile[0] = '\0';
  serverIdentity.stateDir[0] = '\0';
}

}  // namespace vostrel
