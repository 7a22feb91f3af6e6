// module_startup.cc -- the module's init hook and its one-bucket segment.
#include "module/module_startup.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/result_ops.h"
#include "common/discovery/server_info.h"
#include "common/layout/records.h"
#include "common/segment/ownership.h"
#include "common/segment/registration.h"
#include "common/segment/segment_setup.h"

namespace vostrel {
namespace {

constexpr int32_t kModuleBuckets = 1;

int createCalls = 0;  // createSharedMemory runs once per loaded copy

// The starting values of the process's configuration copy; zero elsewhere.
ConfigInfo startConfig;

// Keeps `root` as the module's server root; false (and nothing kept) when it is too long.
bool keepServerRoot(const char* root) {
  if (!keepModuleServerRoot(root)) {
    logMessage("Server root is too long: %.200s...", root);
    return false;
  }
  return true;
}

// The root already kept, else WEB_SERVER_ROOT, else the server's own root.
bool findServerRoot(pool* configPool) {
  if (moduleServerRoot()[0] != '\0') return true;
  const char* fromEnvironment = std::getenv("WEB_SERVER_ROOT");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    return keepServerRoot(fromEnvironment);
  }
  const char* fromServer = ap_server_root_relative(configPool, "");
  if (fromServer == nullptr || fromServer[0] == '\0') return false;
  return keepServerRoot(fromServer);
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
    vostrelShimEnabled.store(true);
  } else {
    printErrorMsg("Disabling Adapter since shared memory cannot be created ");
    vostrelShimEnabled.store(false);
  }
}

int createSharedMemory() {
  if (++createCalls > 1) {
    printErrorMsg("Http Socket Already assigned");
    std::exit(0);
  }
  numStructures.store(kModuleBuckets);
  if (createResultStruct(webServerType.load()) == 0) return 0;

  if (!setUpSegment(kModuleBuckets)) return 0;
  // The process's own copy starts from these values until the agent publishes a block.
  startConfig.numSites = 0;
  startConfig.flushInterval = kInitialFlushInterval;
  startConfig.configVersion = 0;
  setConfigInfo(startConfig);
  doTheShmWork();
  return 1;
}

void doTheShmWork() {
  char root[kRegistrationPathSize];
  const char* kept = moduleServerRoot();
  bool haveRoot = kept[0] != '\0' ? serverRootWithSlash(kept, root, sizeof root)
                                  : serverRootFromEnvironment(root, sizeof root);
  if (!haveRoot) {
    printErrorMsg("Server root is not known; the segment is not registered");
    return;
  }
  registerSegment(serverIdentity, root, static_cast<int32_t>(::getpid()), shmid.load(),
                  kModuleBuckets, webServerType.load());
}

}  // namespace vostrel
