// shim_monitor.cc -- the monitor thread of threaded servers: one flush of all
// slots into the process's bucket every flushInterval seconds.
#include "shim/shim_monitor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "common/adapter_log.h"
#include "common/bucket_lock.h"
#include "common/config_copy.h"
#include "common/flush.h"
#include "common/process_state.h"

namespace vostrel {

pthread_t tid;

namespace {

// The process whose monitor thread runs; a forked child (no threads but the
// forking one) sees its parent's pid here and starts its own.
std::atomic<int32_t> monitorPid{0};

void sleepSeconds(int32_t seconds) {
  struct timespec remaining = {seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool isGone(int error) { return error == EIDRM || error == EINVAL; }

}  // namespace

void* monitor(void* /*argument*/) {
  // Named for operators (ps -L) and tests; prctl touches no descriptor.
  ::prctl(PR_SET_NAME, kMonitorThreadName, 0, 0, 0);
  copyConfigInfo();
  int32_t interval = configInfoFlushInterval();
  int32_t type = webServerType.load();
  if (type == 0) {
    printErrorMsg("Apache not supported in monitor()!");
    return nullptr;
  }
  if (type != 1 && type != 2 && type != 3) {
    printErrorMsg("This Web server type not supported ");
    return nullptr;
  }
  sleepSeconds(interval);
  ResultStruct* bucket = ownBucket();
  if (bucket == nullptr) {
    logMessage("cannot get the shared memory ptr for pid = %d", static_cast<int>(::getpid()));
    return nullptr;
  }
  for (;;) {
    int semId = ownSemaphore(bucketNumber.load());
    int taken = bucketTake(semId, BucketWait::kBounded);
    if (taken == 0) {
      flushSlotsIntoBucket(*bucket);
      if (bucketGive(semId) != 0) return nullptr;
    } else if (isGone(taken)) {
      printErrorMsg("In Monitor Cannot lock shared memory structure ");
      return nullptr;
    }
    // A bucket still busy after the bounded wait keeps its counts in the
    // slots until the next cycle.
    sleepSeconds(interval);
    if (checkLatestConfigInfo() == 1) interval = configInfoFlushInterval();
  }
}

bool monitorThreadStarted() { return monitorPid.load() == static_cast<int32_t>(::getpid()); }

void startMonitorThread() {
  int32_t self = static_cast<int32_t>(::getpid());
  int32_t seen = monitorPid.load();
  if (seen == self || !monitorPid.compare_exchange_strong(seen, self)) return;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The thread inherits this mask: it never takes the server's signals.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = pthread_create(&tid, &attributes, monitor, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) logMessage("pthread_create(monitor) failed: errno %d", error);
}

}  // namespace vostrel
