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
// Only the thread that armed (the one that took the process's first measured connection: its
// serving thread) enters sections; any other thread that counts keeps locked instructions and
// never touches the marks, so a second counting thread can cost neither counts nor flushes.
//
// Without membarrier (an old kernel, a seccomp filter) the process keeps locked counting. A forked
// child inherits the marks; it has no monitor thread of its own, and it arms again for its own
// address space at its own first measured connection.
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
extern std::atomic<bool> armed;                        // this process may count plainly at all
extern std::atomic<bool> servingInside;                // the serving thread is inside a section
extern std::atomic<bool> monitorHolds;                 // the monitor is taking slot 0, or about to
extern __thread bool servingThread VOSTREL_PLAIN_TLS;  // this thread armed
}  // namespace plain_detail

// True inside a section of this thread that may count with plain loads and stores (counting.h
// reads it). Per thread: another thread's adds stay locked whatever this one does.
extern __thread bool plainCountingNow VOSTREL_PLAIN_TLS;

// At a one-slot process's first measured connection, before its monitor thread starts, in the
// thread that serves: registers the process for expedited barriers and arms this thread's
// sections. False (and locked counting kept) when the kernel refuses.
bool armPlainCounting();

// Back to locked counting, for tests.
void disarmPlainCountingForTests();

// The serving thread's side, around one capture's counting.
class PlainCountingSection {
 public:
  PlainCountingSection() {
    if (!plain_detail::servingThread || !plain_detail::armed.load(std::memory_order_relaxed)) {
      return;
    }
    entered_ = true;
    wasInside_ = plain_detail::servingInside.load(std::memory_order_relaxed);
    wasPlain_ = plainCountingNow;
    plain_detail::servingInside.store(true, std::memory_order_relaxed);
    // The monitor's membarrier is the hardware half of this fence.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: a take the monitor made before it let go is seen before any plain add.
    if (!plain_detail::monitorHolds.load(std::memory_order_acquire)) plainCountingNow = true;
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
// most) for the current one to end. True: slot 0 may be taken until releasePlainCounting. False:
// the serving thread is still counting; the hold is let go and the flush waits for a later tick.
// Always true in a process that is not armed.
bool holdPlainCounting();
void releasePlainCounting();

}  // namespace vostrel
