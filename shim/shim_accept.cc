// shim_accept.cc -- the accept and accept4 hooks: decide whether a new connection is measured,
// run the process's start-up at its first measured connection, mark the descriptor, give it a
// slot and count it; and getParentPid, which reads the server's pid file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/system_file.h"
#include "common/counting/config_copy.h"
#include "common/counting/plain_counting.h"
#include "common/counting/request_counting.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "common/segment/cleanup.h"
#include "shim/descriptor_table.h"
#include "shim/listen_sockets.h"
#include "shim/local_endpoint.h"
#include "shim/monitor_start.h"
#include "shim/parent_pid.h"
#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/shim_init.h"
#include "shim/shim_locks.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

// True until this process's first measured connection.
std::atomic<bool> acceptFirst{true};

bool lockLogged(pthread_mutex_t* mutex, const char* message) {
  if (pthread_mutex_lock(mutex) == 0) return true;
  printErrorMsg(message);
  return false;
}

void unlockLogged(pthread_mutex_t* mutex, const char* message) {
  if (pthread_mutex_unlock(mutex) != 0) printErrorMsg(message);
}

// Apache: the first worker that reads its parent's id from the pid file publishes it in
// the shared block with one compare-and-swap, and only that worker restores the semaphores.
void learnParent() {
  ConfigInfo* shared = shmConfig.load(std::memory_order_acquire);
  if (shared == nullptr || parentPid.load(std::memory_order_relaxed) != -1) return;
  if (__atomic_load_n(&shared->parentPid, __ATOMIC_ACQUIRE) != -1) return;
  int32_t found = getParentPid();
  // Only our own parent: the word decides which worker restores the units.
  if (found == -1 || found != static_cast<int32_t>(getppid())) return;
  int32_t expected = -1;
  if (!__atomic_compare_exchange_n(&shared->parentPid, &expected, found, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    return;  // another worker was first
  }
  if (currentPid.load(std::memory_order_relaxed) == -1 &&
      static_cast<int32_t>(getpid()) != listenPid.load(std::memory_order_relaxed)) {
    unlockSemaphores();
  }
}

void copySharedParent() {
  ConfigInfo* shared = shmConfig.load(std::memory_order_acquire);
  if (shared == nullptr || parentPid.load(std::memory_order_relaxed) != -1) return;
  // The word is anyone's in the agent's group: taken only when it names our parent.
  int32_t word = __atomic_load_n(&shared->parentPid, __ATOMIC_ACQUIRE);
  if (word == static_cast<int32_t>(getppid())) parentPid.store(word, std::memory_order_relaxed);
}

// An attaching worker with no listed listen socket: learn it from the local endpoint the
// connection reached.
SocketKind discoverListenSocket(int s, int d, bool first) {
  LocalEndpoint endpoint{};
  if (!readLocalEndpoint(d, &endpoint)) return SocketKind::kNotMeasured;
  bool locked = false;
  if (!first) locked = lockLogged(&mt, "cannot lock mutex ..2");
  SocketKind kind = SocketKind::kNotMeasured;
  if (checkForSslPort(endpoint.address, endpoint.port) == 1) {
    appendListenSocket(SocketKind::kSsl, s, /*holdingMt=*/true);
    kind = SocketKind::kSsl;
  } else if (checkForHttpPort(endpoint.address, endpoint.port) == 1) {
    appendListenSocket(SocketKind::kPlainHttp, s, /*holdingMt=*/true);
    kind = SocketKind::kPlainHttp;
  }
  if (locked) unlockLogged(&mt, "Cannot unlock mutex ..3");
  return kind;
}

// The process's first measured connection: its id, its bucket, the monitor thread.
void firstMeasuredConnection(ServerModel model, bool holdingMt) {
  bool locked = holdingMt;
  if (locksAtFirstConnection(model)) locked = lockLogged(&mt, "Cannot lock mutex at accept ...1 ");
  acceptFirst.store(false, std::memory_order_release);
  int32_t self = static_cast<int32_t>(getpid());
  currentPid.store(self, std::memory_order_relaxed);
  int32_t buckets = numStructures.load(std::memory_order_relaxed);
  int32_t bucket = buckets > 0 ? self % buckets : 0;
  if (listenerMayAccept(model) && parentPid.load(std::memory_order_relaxed) == self) bucket = 0;
  bucketNumber.store(bucket, std::memory_order_relaxed);
  // A configuration the agent published before this connection applies to its first request,
  // not only from the first flush on.
  checkLatestConfigInfo();
  // Before the monitor thread exists. The constructor registered the process while it had one
  // thread; a one-slot worker that missed it has one thread still, so it may register now.
  armPlainCounting(/*mayRegister=*/oneSlotPerProcess(model));
  // Every model: a one-slot worker's counts must arrive while it idles, too.
  startMonitorFromHook();
  if (workersAttach(model)) atexit(&cleanup);
  if (!oneSlotPerProcess(model) && locked) unlockLogged(&mt, "Cannot unlock mutex ..3");
}

// Steps after the real accept returned d > 0 through listening socket s, whose list entry had
// `stamp` before the call. Returns nothing: the hook returns d whatever happens here.
void acceptedConnection(int s, uint32_t stamp, int d) {
  const ServerModel model = webServerType.load(std::memory_order_relaxed);
  bool enabled = vostrelShimEnabled.load(std::memory_order_acquire);
  if (workersAttach(model)) {
    // A worker whose first connection is still to come goes on unmeasured: it attaches below.
    if (!acceptFirst.load(std::memory_order_acquire) && !enabled) return;
  } else {
    if (!enabled) return;
    if (parentFromPidFile(model)) learnParent();
    copySharedParent();
  }

  armShimLockForkSafety();
  pthread_mutex_lock(&mt4);
  bool first = acceptFirst.load(std::memory_order_acquire);
  bool holdingMt = false;
  if (workersAttach(model) && first) {
    holdingMt = lockLogged(&mt, "Cannot lock mutex at accept ...1 ");
    restartListenSocketLists();
    getWebServerInfo();
  }
  // Under the stamp seen before the call: a socket ended meanwhile is not the one now listed.
  SocketKind kind = listenSocketKind(s, stamp);
  if (workersAttach(model) && kind == SocketKind::kNotMeasured) {
    kind = discoverListenSocket(s, d, first);
    if (first && kind != SocketKind::kNotMeasured) {
      if (static_cast<int32_t>(getpid()) != parentPid.load(std::memory_order_relaxed)) {
        initIplanetSharedMemInfo();
      }
      if (!vostrelShimEnabled.load(std::memory_order_acquire)) {
        if (holdingMt) unlockLogged(&mt, "Cannot unlock ..1");
        pthread_mutex_unlock(&mt4);
        return;
      }
    }
  }
  if (!descriptorInTable(d)) {
    kind = SocketKind::kNotMeasured;
  } else if (vostrelShimEnabled.load(std::memory_order_acquire)) {
    setTypeOfSocket(
        d, SocketKind::kNotMeasured);  // whatever an earlier connection on this number left
  }
  if (kind == SocketKind::kNotMeasured) {
    if (workersAttach(model) && first && holdingMt) unlockLogged(&mt, "Cannot unlock mutex ..1");
    pthread_mutex_unlock(&mt4);
    return;
  }
  if (first) firstMeasuredConnection(model, holdingMt);

  markAcceptedConnection(d, kind);
  int slot = GETINDEX(model, d);
  if (slot >= 0) {
    // Slot 0 serves every connection in turn: start this one uncharged.
    if (oneSlotPerProcess(model)) {
      RequestInfo& request = slotRequest(0);
      request.siteIndex = -1;
      request.numCategories = 0;
    }
    WorkingResult& result = slotResult(slot);
    markAllUpdated(result);
    countConnectionOpened(result);
  }
  pthread_mutex_unlock(&mt4);
}

int afterAccept(int s, uint32_t stamp, int d) {
  if (d > 0 && !insideShim()) {
    ShimScope scope;
    PlainCountingSection section;
    ErrnoKeeper keepErrno;
    acceptedConnection(s, stamp, d);
  }
  return d;
}

}  // namespace

int32_t getParentPid() {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  struct stat status {};
  if (pidFile[0] == '\0' || stat(pidFile, &status) != 0) return -1;
  int file = openSystemFile(pidFile, O_RDONLY, 0, nullptr, 0);  // never a FIFO or a link
  if (file < 0) return -1;
  char text[32];
  ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  if (length <= 0) return -1;
  text[length] = '\0';
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || value <= 0 || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) int accept(int s, sockaddr* address, socklen_t* length) {
  VOSTREL_REAL_OR_FAIL(real, accept);
  uint32_t stamp = vostrel::listenSocketStamp(s);
  return vostrel::afterAccept(s, stamp, real(s, address, length));
}

__attribute__((visibility("default"))) int accept4(int s, sockaddr* address, socklen_t* length,
                                                   int flags) {
  VOSTREL_REAL_OR_FAIL(real, accept4);
  uint32_t stamp = vostrel::listenSocketStamp(s);
  return vostrel::afterAccept(s, stamp, real(s, address, length, flags));
}

}  // extern "C"
