// shim_write.cc -- the write hook: pass the call through, then count the response bytes of a
// measured connection (response_capture.h).
#include <unistd.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

namespace {

// Out of line: the untracked path stays a test and a jump.
__attribute__((noinline)) ssize_t measuredWrite(int d, const void* buffer, size_t count) {
  VOSTREL_REAL_OR_FAIL(real, write);
  ssize_t written = real(d, buffer, count);
  if (vostrel::isCountedCall(d)) {
    vostrel::captureResponse(d, static_cast<const char*>(buffer), count, written);
  }
  return written;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int d, const void* buffer, size_t count) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_write()(d, buffer, count);
  return measuredWrite(d, buffer, count);
}

}  // extern "C"
