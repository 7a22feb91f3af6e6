// shim_writev.cc -- the writev hook: all buffers' bytes are counted, and the sent prefix of the
// vector is read for status lines and response framing.
#include <sys/uio.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

namespace {

// Out of line: the untracked path stays a test and a jump.
__attribute__((noinline)) ssize_t measuredWritev(int d, const iovec* buffers, int number) {
  VOSTREL_REAL_OR_FAIL(real, writev);
  ssize_t written = real(d, buffers, number);
  if (vostrel::isCountedCall(d)) {
    vostrel::captureResponseParts(d, buffers, written > 0 ? number : 0, written);
  }
  return written;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t writev(int d, const iovec* buffers, int number) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_writev()(d, buffers, number);
  return measuredWritev(d, buffers, number);
}

}  // extern "C"
