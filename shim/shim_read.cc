// shim_read.cc -- the read and __read_chk hooks: pass the call through, then count the bytes a
// measured connection delivered (request_capture.h).
#include <unistd.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"

namespace {

// Both entry points, after the real call.
inline ssize_t countRead(int d, const void* buffer, ssize_t received) {
  if (received > 0 && vostrel::isCountedCall(d)) {
    vostrel::captureRequest(d, static_cast<const char*>(buffer), static_cast<size_t>(received),
                            received);
  }
  return received;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int d, void* buffer, size_t count) {
  VOSTREL_REAL_OR_FAIL(real, read);
  return countRead(d, buffer, real(d, buffer, count));
}

// The fortified form keeps its own buffer-size check (the real one runs it).
__attribute__((visibility("default"))) ssize_t __read_chk(int d, void* buffer, size_t count,
                                                          size_t bufferSize) {
  VOSTREL_REAL_OR_FAIL(real, __read_chk);
  return countRead(d, buffer, real(d, buffer, count, bufferSize));
}

}  // extern "C"
