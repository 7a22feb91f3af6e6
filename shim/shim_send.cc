// shim_send.cc -- the send hook: like write; the flags are passed through and not looked at.
#include <sys/socket.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

namespace {

// Out of line: the untracked path stays a test and a jump.
__attribute__((noinline)) ssize_t measuredSend(int d, const void* buffer, size_t count, int flags) {
  VOSTREL_REAL_OR_FAIL(real, send);
  ssize_t written = real(d, buffer, count, flags);
  if (vostrel::isCountedCall(d)) {
    vostrel::captureResponse(d, static_cast<const char*>(buffer), count, written);
  }
  return written;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t send(int d, const void* buffer, size_t count,
                                                    int flags) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_send()(d, buffer, count, flags);
  return measuredSend(d, buffer, count, flags);
}

}  // extern "C"
