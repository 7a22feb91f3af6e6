// shim_readv.cc -- the readv hook: all buffers' bytes are counted, only the first buffer is
// scanned for the request line and Host header.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"

extern "C" {

__attribute__((visibility("default"))) ssize_t readv(int d, const iovec* buffers, int number) {
  auto real = vostrel::real_readv();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffers, number);
  if (received > 0 && vostrel::isMeasuredConnection(d) && !vostrel::insideShim()) {
    const char* first = number > 0 ? static_cast<const char*>(buffers[0].iov_base) : nullptr;
    size_t firstLength =
        first == nullptr ? 0 : std::min(static_cast<size_t>(received), buffers[0].iov_len);
    vostrel::captureRequest(d, first, firstLength, received);
  }
  return received;
}

}  // extern "C"
