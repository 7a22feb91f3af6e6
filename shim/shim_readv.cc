// shim_readv.cc -- the readv hook: all buffers' bytes are counted, and the received prefix of
// the vector is scanned for requests.
#include <sys/uio.h>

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
    vostrel::captureRequestParts(d, buffers, number, received);
  }
  return received;
}

}  // extern "C"
