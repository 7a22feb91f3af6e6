// shim_write.cc -- the write hook: pass the call through, then count the response bytes of a
// measured connection (response_capture.h).
#include <unistd.h>

#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"
#include "shim/response_capture.h"

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int d, const void* buffer, size_t count) {
  auto real = vostrel::real_write();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t written = real(d, buffer, count);
  if (vostrel::isMeasuredConnection(d) && !vostrel::insideShim()) {
    vostrel::captureResponse(d, static_cast<const char*>(buffer), count, written);
  }
  return written;
}

}  // extern "C"
