// plain_counting.cc -- the monitor's half of the plain-counting handshake, and arming it.
#include "common/counting/plain_counting.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vostrel {

namespace plain_detail {
std::atomic<bool> armed{false};
std::atomic<bool> servingInside{false};
std::atomic<bool> monitorHolds{false};
__thread bool servingThread VOSTREL_PLAIN_TLS = false;
}  // namespace plain_detail

__thread bool plainCountingNow VOSTREL_PLAIN_TLS = false;

namespace {

using plain_detail::armed;
using plain_detail::monitorHolds;
using plain_detail::servingInside;
using plain_detail::servingThread;

// membarrier failed after registering: the monitor's hold is never let go.
std::atomic<bool> barrierLost{false};

long membarrierCall(int command) { return ::syscall(__NR_membarrier, command, 0, 0); }

// A section is a capture's counting: well under a microsecond unless the serving thread is
// preempted inside it. Wait out a preemption, but never a whole tick of the monitor.
constexpr int kWaitRounds = 200;
constexpr long kWaitStepNanos = 50'000;

}  // namespace

bool armPlainCounting() {
  const int saved = errno;
  // A forked child inherits an armed state whose registration was its parent's.
  armed.store(false, std::memory_order_relaxed);
  servingInside.store(false, std::memory_order_relaxed);
  monitorHolds.store(false, std::memory_order_relaxed);
  plainCountingNow = false;
  barrierLost.store(false, std::memory_order_relaxed);
  // Registered while the process has one thread, registration needs no grace period.
  const bool registered = membarrierCall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  servingThread = registered;
  if (registered) armed.store(true, std::memory_order_release);
  errno = saved;
  return registered;
}

void disarmPlainCountingForTests() {
  armed.store(false, std::memory_order_relaxed);
  barrierLost.store(false, std::memory_order_relaxed);
  monitorHolds.store(false, std::memory_order_relaxed);
  plainCountingNow = false;
}

bool holdPlainCounting() {
  if (!armed.load(std::memory_order_acquire)) return true;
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
  bool clear = !servingInside.load(std::memory_order_acquire);
  for (int round = 0; !clear && round < kWaitRounds; ++round) {
    timespec step{0, kWaitStepNanos};
    ::nanosleep(&step, nullptr);
    clear = !servingInside.load(std::memory_order_acquire);
  }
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
