// monitor.cc -- the monitor thread: a flush every flushInterval, a configuration check every
// second.
#include "common/counting/monitor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/flush.h"
#include "common/counting/flush_cadence.h"
#include "common/counting/plain_counting.h"

namespace vostrel {

pthread_t tid;

namespace {

// The process whose monitor thread runs; a forked child (no threads but the
// forking one) sees its parent's pid here and starts its own.
std::atomic<int32_t> monitorPid{0};

constexpr size_t kMonitorStackBytes = 256 * 1024;

std::atomic<MonitorPrologue> prologueToRun{nullptr};

void sleepSeconds(int32_t seconds) {
  struct timespec remaining = {seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool isGone(int error) { return error == EIDRM || error == EINVAL; }

int64_t monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

}  // namespace

void* monitor(void* /*argument*/) {
  if (MonitorPrologue prologue = prologueToRun.load()) prologue();
  // Named for operators (ps -L) and tests; prctl touches no descriptor.
  ::prctl(PR_SET_NAME, kMonitorThreadName, 0, 0, 0);
  copyConfigInfo();
  int32_t interval = configInfoFlushInterval();
  const ServerModel model = webServerType.load();
  if (!isKnownModel(model)) {
    printErrorMsg("This Web server type not supported ");
    return nullptr;
  }
  if (ownBucket() == nullptr) {
    logMessage("cannot get the shared memory ptr for pid = %d", static_cast<int>(::getpid()));
    return nullptr;
  }
  // A one-second tick: a publication is taken within about a second even
  // while the interval is long (60 s until the agent sets one), and a flush
  // is due once the interval has passed since the last one.
  int64_t lastFlush = monotonicSeconds();
  bool heldBack = false;  // a serving section stayed open past the hold's wait: flush next tick
  for (;;) {
    sleepSeconds(1);
    // Read every tick: a serving thread's flush may have taken the publication first.
    checkLatestConfigInfo();
    interval = configInfoFlushInterval();
    const bool oneSlot = oneSlotPerProcess(model) || kModule;  // the module counts in slot 0
    // A flush the serving thread's time floor held back is made at the next tick.
    const bool owed = oneSlot ? takeOwedFlush() : heldBack;
    if (!owed && monotonicSeconds() - lastFlush < interval) continue;
    if (!owed) lastFlush = monotonicSeconds();
    int taken = 0;
    if (oneSlot) {
      // The serving thread flushes slot 0 at its writes too; the semaphore
      // serialises the two, and the counts move by exchange.
      // The serving thread counts slot 0 without locked adds; keep it out while taking.
      if (!holdPlainCounting()) {
        markOwedFlush();  // it is counting right now: the next tick flushes
        continue;
      }
      taken = flushSlotZero(BucketWait::kBounded);
      releasePlainCounting();
    } else if (ResultStruct* bucket = ownBucket(); bucket != nullptr) {
      // The thread that armed counts its slots without locked adds, as a one-slot worker does.
      heldBack = !holdPlainCounting();
      if (heldBack) continue;
      const int semId = ownSemaphore(bucketNumber.load());
      taken = bucketTake(semId, BucketWait::kBounded);
      if (taken == 0) {
        flushSlotsIntoBucket(*bucket);
        if (bucketGive(semId) != 0) {
          releasePlainCounting();
          return nullptr;
        }
      }
      releasePlainCounting();
    }
    if (isGone(taken)) {
      printErrorMsg("In Monitor Cannot lock shared memory structure ");
      return nullptr;
    }
    // A bucket still busy after the bounded wait keeps its counts in the
    // slots until the next cycle.
  }
}

bool monitorThreadStarted() { return monitorPid.load() == static_cast<int32_t>(::getpid()); }

void holdMonitorThreadForTests() { monitorPid.store(static_cast<int32_t>(::getpid())); }

bool startMonitorThread(MonitorPrologue prologue) {
  int32_t self = static_cast<int32_t>(::getpid());
  int32_t seen = monitorPid.load();
  if (seen == self || !monitorPid.compare_exchange_strong(seen, self)) return false;
  prologueToRun.store(prologue);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // It runs in every worker of a prefork server: keep its reservation small.
  pthread_attr_setstacksize(&attributes, kMonitorStackBytes);
  // The thread inherits this mask: it never takes the server's signals.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = pthread_create(&tid, &attributes, monitor, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) logMessage("pthread_create(monitor) failed: errno %d", error);
  return error == 0;
}

}  // namespace vostrel
