// module_startup.cc -- the module's init hook and its one-bucket segment.
#include "module/module_startup.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/counting/config_copy.h"
#include "common/counting/result_ops.h"
#include "common/discovery/server_info.h"
#include "common/layout/errno_keeper.h"
#include "common/layout/process_state.h"
#include "common/layout/records.h"
#include "common/segment/adapter_log.h"
#include "common/segment/cleanup.h"
#include "common/segment/ownership.h"
#include "common/segment/registration.h"
#include "common/segment/segment_create.h"

namespace vostrel {
namespace {

constexpr int32_t kModuleBuckets = 1;
constexpr int32_t kStartFlushInterval = 60;

int createCalls = 0;  // createSharedMemory runs once per loaded copy

// The starting values of the process's configuration copy; zero elsewhere.
ConfigInfo startConfig;

// Copies `root` into webserverRoot; false (and nothing copied) when it does
// not fit with the '/' the paths below it need, since a cut path would name
// another directory.
bool keepServerRoot(const char* root) {
  size_t length = std::strlen(root);
  if (length + 1 >= sizeof webserverRoot) {
    logMessage("Server root is too long: %.200s...", root);
    return false;
  }
  std::memcpy(webserverRoot, root, length + 1);
  return true;
}

// webserverRoot, else WEB_SERVER_ROOT, else the server's own root.
bool findServerRoot(pool* configPool) {
  if (webserverRoot[0] != '\0') return true;
  const char* fromEnvironment = std::getenv("WEB_SERVER_ROOT");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    return keepServerRoot(fromEnvironment);
  }
  const char* fromServer = ap_server_root_relative(configPool, "");
  if (fromServer == nullptr || fromServer[0] == '\0') return false;
  return keepServerRoot(fromServer);
}

// Gives back what a failed set-up created, so nothing is left that no
// registration names.
void dropSegment(int32_t segment, void* attached, int32_t semaphore) {
  shmConfig.store(nullptr);
  shmPtr.store(nullptr);
  if (attached != nullptr) ::shmdt(attached);
  ::shmctl(segment, IPC_RMID, nullptr);
  if (semaphore >= 0) ::semctl(semaphore, 0, IPC_RMID);
}

}  // namespace

void onServerInit1(server_rec* /*server*/, pool* configPool) {
  ErrnoKeeper keepErrno;
  if (!findServerRoot(configPool)) return;
  getWebServerInfo();
  installLogOwnership();  // needs the workers' user, which the configuration names
  int32_t pid = static_cast<int32_t>(::getpid());
  currentPid.store(pid);
  parentPid.store(pid);
  if (createSharedMemory() == 1) {
    vostrelShimEnabled.store(1);
  } else {
    printErrorMsg("Disabling Adapter since shared memory cannot be created ");
    vostrelShimEnabled.store(0);
  }
}

int createSharedMemory() {
  if (++createCalls > 1) {
    printErrorMsg("Http Socket Already assigned");
    std::exit(0);
  }
  numStructures.store(kModuleBuckets);
  if (createResultStruct(webServerType.load()) == 0) return 0;

  int32_t segment = createSegmentObject(kModuleBuckets);
  if (segment < 0) {
    printErrorMsg("shared memory cannot be created");
    return 0;
  }
  printErrorMsg(" shared memory successfully created");
  void* attached = ::shmat(segment, nullptr, 0);
  if (reinterpret_cast<intptr_t>(attached) == -1) {
    printErrorMsg("Shared memory pointer is NULL in monitor thread!");
    dropSegment(segment, nullptr, -1);
    return 0;
  }
  auto* block = static_cast<ConfigInfo*>(attached);
  auto* bucket = reinterpret_cast<ResultStruct*>(static_cast<char*>(attached) + kConfigInfoSize);
  shmid.store(segment);
  block->parentPid = -1;
  shmConfig.store(block);
  shmPtr.store(bucket);

  startConfig.numSites = 0;
  startConfig.flushInterval = kStartFlushInterval;
  startConfig.configVersion = 0;
  setConfigInfo(startConfig);

  int32_t semaphore = -1;
  switch (createBucketSemaphore(&semaphore)) {
    case SemaphoreResult::kCreated:
      break;
    case SemaphoreResult::kCreateFailed:
      printErrorMsg(
          " cannot create semaphores -- you may have reached the maximum no of semaphores "
          "allowed by the OS ...! ");
      dropSegment(segment, attached, -1);
      cleanup();
      return 0;
    case SemaphoreResult::kSetFailed:
      printErrorMsg("cannot unlock the semaphores ");
      dropSegment(segment, attached, semaphore);
      cleanup();
      return 0;
  }
  bucket->semId = semaphore;  // for the agent; this process uses its own copy
  rememberSemaphore(0, semaphore);
  block->configVersion = -1;
  block->flushInterval = kStartFlushInterval;
  doTheShmWork();
  return 1;
}

void doTheShmWork() {
  char root[kRegistrationPathSize];
  bool haveRoot = webserverRoot[0] != '\0' ? serverRootWithSlash(webserverRoot, root, sizeof root)
                                           : serverRootFromEnvironment(root, sizeof root);
  if (!haveRoot) {
    printErrorMsg("Server root is not known; the segment is not registered");
    return;
  }
  registerSegment(root, static_cast<int32_t>(::getpid()), shmid.load(), kModuleBuckets,
                  webServerType.load());
}

}  // namespace vostrel
