// shim_close.cc -- the hooks that end descriptors: close, dup2 and dup3 (replacing their target),
// close_range and closefrom. Each runs the end-of-connection accounting (open connections,
// aborts, pending requests) for every measured connection it ends, and drops every listen
// socket it ends from the lists, around the real call.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/plain_counting.h"
#include "common/counting/request_counting.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/http2_capture.h"
#include "shim/listen_sockets.h"
#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

void closeConnection(int d) {
  ShimScope scope;
  PlainCountingSection section;
  ErrnoKeeper keepErrno;
  setSocketClosed(d, true);
  setSeenHttpConnection(d, false);
  if (typeOfSocket(d) == SocketKind::kNotMeasured) return;
  const ServerModel model = webServerType.load(std::memory_order_relaxed);
  int slot = RETURNINDEX(model, d);
  if (slot >= 0 && slot < currMaxSockets.load(std::memory_order_acquire)) {
    WorkingResult& result = slotResult(slot);
    markAllUpdated(result);
    ConnectionState& state = slotConnection(slot);
    // HTTP/2: its unanswered streams are aborted; a 101 still unsettled answers its request.
    endHttp2(d, slot, state);
    // Requests still waiting behind the last one are answered by no one now.
    if (state.queueLength > 0) settleQueued(result, state);
    // Closed before any answer to its last request: an abort.
    countRequestEnd(result, slotRequest(slot), /*aborted=*/!seenWriteOnce(d), &state.openSite);
    if (!oneSlotPerProcess(model)) RELEASEINDEX(d);
  }
  // A second close of the number, or its reuse for something unmeasured, counts nothing again.
  setTypeOfSocket(d, SocketKind::kNotMeasured);
}

bool measuring() { return vostrelShimEnabled.load(std::memory_order_relaxed) && !insideShim(); }

// Descriptor d ends (closed, or replaced by dup2/dup3): what close does before the real call.
void endDescriptor(int d) {
  forgetListenSocket(d);
  if (descriptorInTable(d) && descriptorMarked(d)) closeConnection(d);
}

// The shim's own log descriptor, ended by the server, is forgotten whether or not measurement
// is on. One load unless it is the one.
void endOwnDescriptors(unsigned first, unsigned last) {
  if (!insideShim()) forgetLogDescriptor(first, last);
}

// Every descriptor in [first, last] ends. Only the entries the tables know are visited, so a
// range up to UINT_MAX costs no more than a few descriptors do.
void endDescriptors(unsigned first, unsigned last) {
  forgetListenSockets(first, last);
  forEachMarkedDescriptor(first, last, &closeConnection);
}

// Whether close_range(first, last, flags) closes anything, judged before the call (afterwards
// the numbers may already serve new connections): not when the kernel refuses the arguments,
// not with CLOSE_RANGE_CLOEXEC (the descriptors stay open until an exec replaces the image),
// and not with CLOSE_RANGE_UNSHARE in a threaded server, whose other threads keep the
// descriptors in the table the caller leaves. A kernel without the call (ENOSYS) is not
// foreseen; a server then closes the range another way, and the accounting was merely early.
bool closeRangeEnds(unsigned first, unsigned last, int flags) {
  const unsigned known = CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC;
  const auto bits = static_cast<unsigned>(flags);
  if ((bits & ~known) != 0 || first > last || (bits & CLOSE_RANGE_CLOEXEC) != 0) return false;
  return (bits & CLOSE_RANGE_UNSHARE) == 0 ||
         oneSlotPerProcess(webServerType.load(std::memory_order_relaxed));
}

// dup2/dup3 succeeded: the socket that `target` held (if any) has ended. The replacement is
// atomic, so no other connection can have taken the number in between.
int afterReplacement(int old, int target, int result) {
  if (result >= 0 && old != target) endOwnDescriptors(target, target);
  if (result >= 0 && old != target && measuring()) {
    ShimScope scope;
    ErrnoKeeper keepErrno;
    endDescriptor(target);
  }
  return result;
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) int close(int d) {
  if (d >= 0) vostrel::endOwnDescriptors(d, d);
  if (vostrel::measuring()) {
    vostrel::ShimScope scope;
    vostrel::ErrnoKeeper keepErrno;
    vostrel::endDescriptor(d);
  }
  VOSTREL_REAL_OR_FAIL(real, close);
  return real(d);
}

// A duplicate of a measured connection is not measured: the number that receives it ends its
// own connection, if it held one, and counts nothing from then on.
__attribute__((visibility("default"))) int dup2(int old, int target) noexcept {
  VOSTREL_REAL_OR_FAIL(real, dup2);
  return vostrel::afterReplacement(old, target, real(old, target));
}

__attribute__((visibility("default"))) int dup3(int old, int target, int flags) noexcept {
  VOSTREL_REAL_OR_FAIL(real, dup3);
  return vostrel::afterReplacement(old, target, real(old, target, flags));
}

__attribute__((visibility("default"))) int close_range(unsigned first, unsigned last,
                                                       int flags) noexcept {
  VOSTREL_REAL_OR_FAIL(real, close_range);
  if (!vostrel::closeRangeEnds(first, last, flags)) return real(first, last, flags);
  vostrel::endOwnDescriptors(first, last);
  if (vostrel::measuring()) {
    vostrel::ShimScope scope;
    vostrel::ErrnoKeeper keepErrno;
    vostrel::endDescriptors(first, last);
  }
  return real(first, last, flags);
}

// Like the library's own: a negative lowest descriptor means 0, and nothing can fail.
__attribute__((visibility("default"))) void closefrom(int lowest) noexcept {
  const unsigned first = lowest < 0 ? 0U : static_cast<unsigned>(lowest);
  vostrel::endOwnDescriptors(first, UINT_MAX);
  if (vostrel::measuring()) {
    vostrel::ShimScope scope;
    vostrel::ErrnoKeeper keepErrno;
    vostrel::endDescriptors(first, UINT_MAX);
  }
  auto real = vostrel::real_closefrom();
  if (real == nullptr) {
    // A C library without it: the kernel's call, which is what it would have made.
    vostrel::ErrnoKeeper keepErrno;
    syscall(SYS_close_range, first, UINT_MAX, 0);
    return;
  }
  real(lowest);
}

}  // extern "C"
