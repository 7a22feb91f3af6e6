// segment_server.cc -- a test child playing a server's listening process.
#include "tests/segment/segment_server.h"

#include <unistd.h>

#include "common/base/process_state.h"
#include "shim/shim_init.h"

namespace vostrel::testing {

// Plays a server's start-up in order: tree, configuration and pids must be in place before
// initializeVostrelShim reads them, and what it created is noted afterwards for the sweep.
void startServer(const TempTree& tree, int32_t type, int32_t maxProcesses, int32_t semaphores,
                 const std::vector<EndpointText>& http, const std::vector<EndpointText>& ssl) {
  tree.useInThisProcess();
  configureServer(type, maxProcesses, semaphores, http, ssl);
  parentPid.store(static_cast<int32_t>(::getpid()));
  listenPid.store(static_cast<int32_t>(::getpid()));
  currentPid.store(-1);
  initializeVostrelShim();
  if (shmid.load() >= 0) tree.noteSegment(shmid.load());
  if (extensionId.load() >= 0) tree.noteSegment(extensionId.load());
  if (ResultStruct* buckets = shmPtr.load()) {
    for (int32_t i = 0; i < numStructures.load(); ++i) tree.noteSemaphore(buckets[i].semId);
  }
  // Types 0 and 3 have parentPid set only during the initialization; afterwards it is back at -1.
  if (type == 0 || type == 3) parentPid.store(-1);
}

}  // namespace vostrel::testing
