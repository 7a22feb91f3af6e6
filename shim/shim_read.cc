// shim_read.cc -- the read and __read_chk hooks: pass the call through, then count the bytes a
// measured connection delivered (request_capture.h).
#include <unistd.h>

#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"

using vostrel::captureRequest;
using vostrel::insideShim;
using vostrel::isMeasuredConnection;

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int d, void* buffer, size_t count) {
  auto real = vostrel::real_read();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffer, count);
  if (received > 0 && isMeasuredConnection(d) && !insideShim()) {
    captureRequest(d, static_cast<const char*>(buffer), static_cast<size_t>(received), received);
  }
  return received;
}

// The fortified form keeps its own buffer-size check (the real one runs it).
__attribute__((visibility("default"))) ssize_t __read_chk(int d, void* buffer, size_t count,
                                                          size_t bufferSize) {
  auto real = vostrel::real___read_chk();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffer, count, bufferSize);
  if (received > 0 && isMeasuredConnection(d) && !insideShim()) {
    captureRequest(d, static_cast<const char*>(buffer), static_cast<size_t>(received), received);
  }
  return received;
}

}  // extern "C"
