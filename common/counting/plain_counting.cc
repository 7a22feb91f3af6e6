// plain_counting.cc -- the monitor's half of the plain-counting handshake, and arming it.
#include "common/counting/plain_counting.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace vostrel {

namespace plain_detail {
std::atomic<bool> armed{false};
std::atomic<bool> servingInside{false};
std::atomic<bool> monitorHolds{false};
std::atomic<bool> ended{false};
std::atomic<bool> endWaited{false};
__thread bool servingThread VOSTREL_PLAIN_TLS = false;
}  // namespace plain_detail

__thread bool plainCountingNow VOSTREL_PLAIN_TLS = false;

namespace {

using plain_detail::armed;
using plain_detail::ended;
using plain_detail::endWaited;
using plain_detail::monitorHolds;
using plain_detail::servingInside;
using plain_detail::servingThread;

// membarrier failed after registering: the monitor's hold is never let go.
std::atomic<bool> barrierLost{false};

// The process registered for expedited barriers (inherited by its forked children), and the
// process whose thread armed.
std::atomic<bool> registered{false};
std::atomic<int32_t> armedPid{0};

long membarrierCall(int command) { return ::syscall(__NR_membarrier, command, 0, 0); }

// A section is a capture's counting: well under a microsecond unless the serving thread is
// preempted inside it. Wait out a preemption, but never a whole tick of the monitor.
constexpr int kWaitRounds = 200;
constexpr long kWaitStepNanos = 50'000;

// Waits, at most kWaitRounds steps, for the serving thread's open section (if any) to end; true
// when it was seen over.
bool servingSectionEnded() {
  bool clear = !servingInside.load(std::memory_order_acquire);
  for (int round = 0; !clear && round < kWaitRounds; ++round) {
    timespec step{0, kWaitStepNanos};
    ::nanosleep(&step, nullptr);
    clear = !servingInside.load(std::memory_order_acquire);
  }
  return clear;
}

}  // namespace

void registerPlainCounting() {
  const int saved = errno;
  if (membarrierCall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
    registered.store(true, std::memory_order_relaxed);
  }
  errno = saved;
}

bool armPlainCounting(bool mayRegister) {
  const auto self = static_cast<int32_t>(::getpid());
  // Once per process: a second thread armed too would count plainly beside the first.
  if (armedPid.load(std::memory_order_relaxed) == self) return servingThread;
  armedPid.store(self, std::memory_order_relaxed);
  const int saved = errno;
  // A forked child inherits an armed state whose sections were its parent's.
  armed.store(false, std::memory_order_relaxed);
  ended.store(false, std::memory_order_relaxed);
  endWaited.store(false, std::memory_order_relaxed);
  servingInside.store(false, std::memory_order_relaxed);
  monitorHolds.store(false, std::memory_order_relaxed);
  plainCountingNow = false;
  barrierLost.store(false, std::memory_order_relaxed);
  if (!registered.load(std::memory_order_relaxed) && mayRegister) registerPlainCounting();
  const bool ready = registered.load(std::memory_order_relaxed);
  servingThread = ready;
  if (ready) armed.store(true, std::memory_order_release);
  errno = saved;
  return ready;
}

void endPlainCounting() {
  // The first of several threads to get here sets the lasting hold and waits; the others find it
  // set. From the barrier on, every section begins locked.
  if (ended.exchange(true, std::memory_order_acq_rel)) return;
  const int saved = errno;
  // Armed means registered, so the barrier is not refused (if it were, the wait below is all
  // there is, as for the monitor once its barrier was lost).
  (void)membarrierCall(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  // A longer wait would stall this thread's request, so it is bounded like the monitor's. Only a
  // wait that saw the section end lets the monitor skip its own from here on.
  if (servingSectionEnded()) endWaited.store(true, std::memory_order_release);
  errno = saved;
}

void disarmPlainCountingForTests() {
  armed.store(false, std::memory_order_relaxed);
  ended.store(false, std::memory_order_relaxed);
  endWaited.store(false, std::memory_order_relaxed);
  armedPid.store(0, std::memory_order_relaxed);
  servingThread = false;
  barrierLost.store(false, std::memory_order_relaxed);
  monitorHolds.store(false, std::memory_order_relaxed);
  plainCountingNow = false;
}

bool holdPlainCounting() {
  if (!armed.load(std::memory_order_acquire)) return true;
  // Ended, and the ending thread waited out the last plain section: every section counts locked.
  if (endWaited.load(std::memory_order_acquire)) return true;
  const int saved = errno;
  monitorHolds.store(true, std::memory_order_relaxed);
  if (!barrierLost.load(std::memory_order_relaxed) &&
      membarrierCall(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // Refused after registering (never seen): the hold stays for good, so every section that
    // begins once it is visible counts locked, and this tick takes nothing.
    barrierLost.store(true, std::memory_order_relaxed);
    errno = saved;
    return false;
  }
  const bool clear = servingSectionEnded();
  if (!clear) releasePlainCounting();
  errno = saved;
  return clear;
}

void releasePlainCounting() {
  // Release: the next section that counts plainly sees what this flush took.
  if (!barrierLost.load(std::memory_order_relaxed)) {
    monitorHolds.store(false, std::memory_order_release);
  }
}

}  // namespace vostrel
