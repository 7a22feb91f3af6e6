// shim_writev.cc -- the writev hook: all buffers' bytes are counted, only the first buffer is
// examined for the status line.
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
    const char* first = number > 0 ? static_cast<const char*>(buffers[0].iov_base) : nullptr;
    size_t firstLength = first == nullptr ? 0 : buffers[0].iov_len;
    vostrel::captureResponse(d, first, firstLength, written);
  }
  return written;
}

}  // extern "C"
