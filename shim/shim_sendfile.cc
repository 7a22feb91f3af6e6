// shim_sendfile.cc -- the sendfile and sendfile64 hooks: the file bytes sent on a measured
// connection count as a later write of the response (they never start one).
#include <sys/sendfile.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

namespace {

// Both entry points, after the real call.
inline ssize_t countSent(int out, ssize_t sent) {
  if (vostrel::isCountedCall(out)) vostrel::captureFileBytes(out, sent);
  return sent;
}

// The measured paths, out of line: the untracked one stays a test and a jump.
__attribute__((noinline)) ssize_t measuredSendfile(int out, int in, off_t* offset, size_t count) {
  VOSTREL_REAL_OR_FAIL(real, sendfile);
  return countSent(out, real(out, in, offset, count));
}

__attribute__((noinline)) ssize_t measuredSendfile64(int out, int in, off64_t* offset,
                                                     size_t count) {
  VOSTREL_REAL_OR_FAIL(real, sendfile64);
  return countSent(out, real(out, in, offset, count));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t sendfile(int out, int in, off_t* offset,
                                                        size_t count) noexcept {
  if (!vostrel::mayBeMeasured(out)) [[likely]]
    return vostrel::realEntry_sendfile()(out, in, offset, count);
  return measuredSendfile(out, in, offset, count);
}

__attribute__((visibility("default"))) ssize_t sendfile64(int out, int in, off64_t* offset,
                                                          size_t count) noexcept {
  if (!vostrel::mayBeMeasured(out)) [[likely]]
    return vostrel::realEntry_sendfile64()(out, in, offset, count);
  return measuredSendfile64(out, in, offset, count);
}

}  // extern "C"
