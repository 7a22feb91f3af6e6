// shim_sendfile.cc -- the sendfile and sendfile64 hooks: the file bytes sent on a measured
// connection count as a later write of the response (they never start one).
#include <sys/sendfile.h>

#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

namespace {

// Both entry points: pass the call through, then count what it sent.
template <class Real, class Offset>
ssize_t sendAndCount(Real real, int out, int in, Offset* offset, size_t count) {
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t sent = real(out, in, offset, count);
  if (vostrel::isMeasuredConnection(out) && !vostrel::insideShim()) {
    vostrel::captureFileBytes(out, sent);
  }
  return sent;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t sendfile(int out, int in, off_t* offset,
                                                        size_t count) noexcept {
  return sendAndCount(vostrel::real_sendfile(), out, in, offset, count);
}

__attribute__((visibility("default"))) ssize_t sendfile64(int out, int in, off64_t* offset,
                                                          size_t count) noexcept {
  return sendAndCount(vostrel::real_sendfile64(), out, in, offset, count);
}

}  // extern "C"
