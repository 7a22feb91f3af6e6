// shim_listen.cc -- the listen hook: identifies the server at its first readable listen socket,
// records the sockets that match a configured HTTP or SSL endpoint, and starts the shim at the
// first match; and the fork hook, which does the same for listening sockets a process inherited.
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

// Whether s is a listening socket (a number inherited open, never listened on here).
bool isListeningSocket(int s) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

constexpr int kInheritedScan = 1024;  // descriptors looked at for inherited listening sockets

// A process that inherited its listening sockets instead of listening (nginx after a binary
// upgrade: they come in the NGINX variable as "fd;fd;") takes those that match a configured
// endpoint as measured, and starts the shim, before it forks its first worker. Once per
// process, and only while no listen started it.
std::atomic<bool> inheritedExamined{false};

void examineInheritedListenSockets() {
  if (vostrelInitialized.load(std::memory_order_acquire) ||
      inheritedExamined.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  bool seen[kInheritedScan] = {};
  if (const char* passed = std::getenv("NGINX")) {
    while (*passed != '\0') {
      char* end = nullptr;
      const long s = std::strtol(passed, &end, 10);
      if (end == passed) break;
      if (s >= 0 && s < kInheritedScan && isListeningSocket(static_cast<int>(s))) {
        seen[s] = true;
        examineListenSocket(static_cast<int>(s));
      }
      passed = *end == '\0' ? end : end + 1;  // ';' (or ':' of older releases)
    }
  }
  for (int s = 0; s < kInheritedScan; ++s) {
    if (!seen[s] && isListeningSocket(s)) examineListenSocket(s);
  }
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) pid_t fork() noexcept {
  VOSTREL_REAL_OR_FAIL(real, fork);
  if (!vostrel::insideShim()) {
    vostrel::ShimScope scope;
    vostrel::ErrnoKeeper keepErrno;
    vostrel::examineInheritedListenSockets();
  }
  return real();
}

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
