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

// The measured paths, out of line: the untracked one stays a test and a jump.
__attribute__((noinline)) ssize_t measuredRead(int d, void* buffer, size_t count) {
  VOSTREL_REAL_OR_FAIL(real, read);
  return countRead(d, buffer, real(d, buffer, count));
}

__attribute__((noinline)) ssize_t measuredReadChk(int d, void* buffer, size_t count,
                                                  size_t bufferSize) {
  VOSTREL_REAL_OR_FAIL(real, __read_chk);
  return countRead(d, buffer, real(d, buffer, count, bufferSize));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int d, void* buffer, size_t count) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_read()(d, buffer, count);
  return measuredRead(d, buffer, count);
}

// The fortified form keeps its own buffer-size check (the real one runs it).
__attribute__((visibility("default"))) ssize_t __read_chk(int d, void* buffer, size_t count,
                                                          size_t bufferSize) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry___read_chk()(d, buffer, count, bufferSize);
  return measuredReadChk(d, buffer, count, bufferSize);
}

}  // extern "C"
