// monitor_start.cc -- starting the monitor thread from a hook, and giving it a descriptor table
// of its own in a worker that one thread serves.
//
// While two threads share a descriptor table, the kernel takes and drops a reference on the file
// in every system call that names a descriptor (it skips both while the table has one user). A
// worker served by one thread (a prefork child, an nginx or lighttpd worker) would pay that on
// every read, write, open and close only because the monitor thread exists, and the monitor needs
// none of the server's descriptors. So there it unshares the table and closes its copy: the
// server's table has one user again.
//
// The copy holds a reference to every file open at that moment until it is closed. A server
// close in between would keep a connection (and its epoll registration) alive a little longer, so
// the thread that starts the monitor waits in the hook, serving nothing, until the copy is closed.
// The monitor leaves the shared table only if that thread still waits: past kDecisionWait the
// starter goes on, and the monitor stays in the shared table as it would in a threaded server.
// It stays there too in a process under a system-call filter, which might not allow unshare.
#include "shim/monitor_start.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/base/adapter_log.h"
#include "common/counting/monitor.h"
#include "shim/reentry_guard.h"

namespace vostrel {
namespace {

// The futex word of the hand-over between the starter and the monitor.
enum TableDecision : uint32_t {
  kShared = 0,     // the monitor keeps the shared table (decided, or never offered)
  kUndecided = 1,  // the starter waits; the monitor may leave
  kLeaving = 2,    // the monitor is leaving; the starter waits until it is done
};

std::atomic<uint32_t> decision{kShared};

constexpr long kDecisionWaitNs = 10L * 1000 * 1000;

long futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, timeout, nullptr,
                 0);
}

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A process under a system-call filter (a hardened unit's SystemCallFilter=) may be killed
// for a call its filter does not list: the monitor then makes none it need not. Unknown counts
// as filtered.
bool underSyscallFilter() {
  const int fd =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return true;
  char text[8192];
  size_t length = 0;
  for (;;) {
    const ssize_t got = syscall(SYS_read, fd, text + length, sizeof text - 1 - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof text - 1) break;
  }
  syscall(SYS_close, fd);
  text[length] = '\0';
  const char* line = std::strstr(text, "\nSeccomp:");
  if (line == nullptr) return true;
  line += std::strlen("\nSeccomp:");
  while (*line == ' ' || *line == '\t') ++line;
  return *line != '0';
}

// close_range exists (Linux 5.9): closing a range that holds nothing succeeds. Without it the
// copy could not be closed at once, so the monitor never leaves.
bool closeRangeWorks() { return syscall(SYS_close_range, UINT_MAX, UINT_MAX, 0) == 0; }

// First thing in the monitor thread.
void monitorPrologue() {
  // Its calls are the shim's own: straight to the real functions, whatever number they name
  // (in its own table a number is none of the server's connections).
  ++shimDepth;
  uint32_t expected = kUndecided;
  if (!decision.compare_exchange_strong(expected, kLeaving)) return;
  if (!underSyscallFilter() && closeRangeWorks() && ::unshare(CLONE_FILES) == 0) {
    syscall(SYS_close_range, 0U, UINT_MAX, 0);
    logFromOwnDescriptorTable();
  }
  decision.store(kShared, std::memory_order_release);
  futex(&decision, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// Waits until the monitor has decided; an undecided monitor is decided for (kShared) after
// kDecisionWait. A monitor that is leaving is a few system calls from done and is waited for.
void awaitTableDecision() {
  const int64_t deadline = monotonicNs() + kDecisionWaitNs;
  for (;;) {
    uint32_t seen = decision.load(std::memory_order_acquire);
    if (seen == kShared) return;
    if (seen == kLeaving) {
      futex(&decision, FUTEX_WAIT_PRIVATE, seen, nullptr);
      continue;
    }
    const int64_t left = deadline - monotonicNs();
    if (left <= 0) {
      if (decision.compare_exchange_strong(seen, kShared)) return;
      continue;  // the monitor took it meanwhile
    }
    const timespec wait{static_cast<time_t>(left / 1000000000),
                        static_cast<long>(left % 1000000000)};
    futex(&decision, FUTEX_WAIT_PRIVATE, seen, &wait);
  }
}

}  // namespace

void startMonitorFromHook() {
  ErrnoKeeper keepErrno;
  // Only a process that never started a thread: in a threaded server the table is shared by
  // the server's own threads anyway, and its other threads could close descriptors meanwhile.
  const bool alone = __libc_single_threaded != 0;
  decision.store(alone ? kUndecided : kShared, std::memory_order_relaxed);
  if (startMonitorThread(&monitorPrologue) && alone) awaitTableDecision();
  decision.store(kShared, std::memory_order_relaxed);
}

}  // namespace vostrel
