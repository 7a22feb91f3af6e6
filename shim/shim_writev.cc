// shim_writev.cc -- the writev hook: all buffers' bytes are counted, and the sent prefix of the
// vector is read for status lines and response framing.
#include <sys/uio.h>

#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

extern "C" {

__attribute__((visibility("default"))) ssize_t writev(int d, const iovec* buffers, int number) {
  auto real = vostrel::real_writev();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t written = real(d, buffers, number);
  if (vostrel::isMeasuredConnection(d) && !vostrel::insideShim()) {
    vostrel::captureResponseParts(d, buffers, written > 0 ? number : 0, written);
  }
  return written;
}

}  // extern "C"
