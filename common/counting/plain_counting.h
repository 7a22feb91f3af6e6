// plain_counting.h -- lets the serving thread of a one-slot process count without locked
// instructions, while its monitor thread stays out of slot 0.
//
// A flush takes counts by exchange against 0. While a second thread may take them, every add
// must be a locked read-modify-write (counting.h), and a keep-alive request makes about twenty
// of them. In a one-slot process only the serving thread counts and only the monitor thread
// takes concurrently, so the two agree by an asymmetric handshake instead:
//
//   serving thread (every section)       monitor (before it flushes slot 0)
//   servingInside = 1                    monitorHolds = 1
//   compiler barrier                     membarrier(PRIVATE_EXPEDITED)
//   plain = !monitorHolds                wait (bounded) until servingInside == 0
//   ... count ...                        ... flush ...
//   plain = 0; servingInside = 0         monitorHolds = 0
//
// membarrier runs a full memory barrier on every thread of the process that is running, so the
// two sides cannot both miss the other's mark: either the monitor sees the section and waits for
// its end, or the section sees the hold and counts with locked instructions as before. The
// serving thread pays two stores, one load and no fence per section.
//
// A section is entered only from the shim's capture functions, inside its ShimScope: a signal
// handler that interrupts a section sees insideShim() and counts nothing, so sections never
// interleave with other counting on the same thread.
//
// Only the thread that armed (the one that took the process's first measured connection) enters
// sections plainly. The first time another thread enters one, plain counting ends for good in
// that process: that thread sets a lasting hold, runs the same barrier, and waits for the armed
// thread's open section before it counts, so two threads never count plainly and locked into the
// same words at once. A worker served by one thread (a prefork child, an event-loop server's
// worker) keeps plain counting; one served by many goes back to locked counting at its second
// counting thread.
//
// Registering for expedited barriers costs an RCU grace period (tens of milliseconds) once a
// process has several threads, so it is done while the process has one: in the shim's
// constructor, and inherited through fork. Arming then finds the process registered. Without
// membarrier (an old kernel, a seccomp filter) the process keeps locked counting. A forked child
// inherits the marks; it has no monitor thread of its own, and it arms again for its own address
// space at its own first measured connection.
#pragma once

#include <atomic>

// The shim is preloaded, so its thread-local words can live in the static TLS block (one load);
// the module is loaded later by the server and must not claim static TLS.
#if VOSTREL_MODULE
#define VOSTREL_PLAIN_TLS
#else
#define VOSTREL_PLAIN_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace vostrel {

namespace plain_detail {
extern std::atomic<bool> armed;          // this process may count plainly at all
extern std::atomic<bool> servingInside;  // the serving thread is inside a section
extern std::atomic<bool> monitorHolds;   // the monitor is taking slot 0, or about to
extern std::atomic<bool> ended;          // a second thread counts: locked for good
extern std::atomic<bool> endWaited;      // ... and the last plain section was seen over
extern __thread bool servingThread VOSTREL_PLAIN_TLS;  // this thread armed
}  // namespace plain_detail

// True inside a section of this thread that may count with plain loads and stores (counting.h
// reads it). Per thread: another thread's adds stay locked whatever this one does.
extern __thread bool plainCountingNow VOSTREL_PLAIN_TLS;

// In the shim's constructor, while the process has one thread: registers it for expedited
// barriers (its forked children inherit that). No hooked call.
void registerPlainCounting();

// At a process's first measured connection, before its monitor thread starts, in the thread that
// took it: arms this thread's sections, once per process. Registers first if the process is not
// registered yet and `mayRegister` (a one-slot worker: one thread, so registering is quick).
// False (and locked counting kept) when the kernel refuses, or another thread armed already.
bool armPlainCounting(bool mayRegister = true);

// Back to locked counting, for tests.
void disarmPlainCountingForTests();

// A thread other than the armed one is about to count: ends plain counting in this process, and
// answers once the armed thread's open section (if any) has ended or a bounded wait is over.
void endPlainCounting();

// The serving thread's side, around one capture's counting; in any other thread, the end of plain
// counting the first time.
class PlainCountingSection {
 public:
  PlainCountingSection() {
    if (!plain_detail::servingThread) {
      if (plain_detail::armed.load(std::memory_order_relaxed) &&
          !plain_detail::ended.load(std::memory_order_acquire)) {
        endPlainCounting();
      }
      return;
    }
    if (!plain_detail::armed.load(std::memory_order_relaxed)) return;
    entered_ = true;
    wasInside_ = plain_detail::servingInside.load(std::memory_order_relaxed);
    wasPlain_ = plainCountingNow;
    plain_detail::servingInside.store(true, std::memory_order_relaxed);
    // The monitor's membarrier is the hardware half of this fence.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: a take the monitor made before it let go is seen before any plain add.
    if (!plain_detail::monitorHolds.load(std::memory_order_acquire) &&
        !plain_detail::ended.load(std::memory_order_acquire)) {
      plainCountingNow = true;
    }
  }
  ~PlainCountingSection() {
    if (!entered_) return;
    plainCountingNow = wasPlain_;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // every plain add before the release
    // Release: the monitor that sees the section over sees every count made in it.
    plain_detail::servingInside.store(wasInside_, std::memory_order_release);
  }
  PlainCountingSection(const PlainCountingSection&) = delete;
  PlainCountingSection& operator=(const PlainCountingSection&) = delete;

 private:
  bool entered_ = false;
  bool wasInside_ = false;
  bool wasPlain_ = false;
};

// The monitor's side: holds the sections to locked counting and waits (a few milliseconds at
// most) for the current one to end. True: the slots may be taken until releasePlainCounting.
// False: the serving thread is still counting; the hold is let go and the flush waits for a later
// tick. Always true in a process that is not armed or where plain counting has ended.
bool holdPlainCounting();
void releasePlainCounting();

}  // namespace vostrel
