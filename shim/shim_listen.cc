// shim_listen.cc -- the listen hook: identifies the server at its first readable listen socket,
// records the sockets that match a configured HTTP or SSL endpoint, and starts the shim at the
// first match.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "common/segment/cleanup.h"
#include "shim/listen_sockets.h"
#include "shim/local_endpoint.h"
#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/shim_init.h"
#include "shim/shim_locks.h"

namespace vostrel {
namespace {

pthread_once_t identification = PTHREAD_ONCE_INIT;
std::atomic<bool> vostrelInitialized{false};

void identifyServer() {
  restartListenSocketLists();
  getWebServerInfo();
  vostrelShimEnabled.store(false, std::memory_order_release);
}

void startShim() {
  int32_t self = static_cast<int32_t>(getpid());
  parentPid.store(self, std::memory_order_relaxed);
  listenPid.store(self, std::memory_order_relaxed);
  currentPid.store(-1, std::memory_order_relaxed);
  atexit(&cleanup);
  initializeVostrelShim();
  // In Apache the listening process is not taken to be the parent; workers read the pid file.
  if (parentFromPidFile(webServerType.load(std::memory_order_relaxed))) {
    parentPid.store(-1, std::memory_order_relaxed);
  }
}

void examineListenSocket(int s) {
  LocalEndpoint endpoint{};
  if (!readLocalEndpoint(s, &endpoint)) return;
  armShimLockForkSafety();
  pthread_once(&identification, &identifyServer);

  if (checkForSslPort(endpoint.address, endpoint.port) == 1) {
    appendListenSocket(SocketKind::kSsl, s);
  } else if (checkForHttpPort(endpoint.address, endpoint.port) == 1) {
    appendListenSocket(SocketKind::kPlainHttp, s);
  } else {
    forgetListenSocket(s);  // a listed number reused, behind the hooks' back, for another socket
    return;
  }
  // Not retried after a failed start-up: the process then stays unmeasured.
  if (!vostrelInitialized.exchange(true, std::memory_order_acq_rel)) startShim();
  logMessage("Havrix enabled for %d %d\n", static_cast<int32_t>(endpoint.address), endpoint.port);
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) int listen(int s, int backlog) noexcept {
  VOSTREL_REAL_OR_FAIL(real, listen);
  int result = real(s, backlog);
  if (vostrel::insideShim()) return result;
  vostrel::ShimScope scope;
  vostrel::ErrnoKeeper keepErrno;
  if (result < 0) {
    vostrel::printErrorMsg("LISTEN FAILED");
    return result;
  }
  vostrel::examineListenSocket(s);
  return result;
}

}  // extern "C"
