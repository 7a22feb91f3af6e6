// shim_readv.cc -- the readv hook: all buffers' bytes are counted, and the received prefix of
// the vector is scanned for requests.
#include <sys/uio.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"

namespace {

// Out of line: the untracked path stays a test and a jump.
__attribute__((noinline)) ssize_t measuredReadv(int d, const iovec* buffers, int number) {
  VOSTREL_REAL_OR_FAIL(real, readv);
  ssize_t received = real(d, buffers, number);
  if (received > 0 && vostrel::isCountedCall(d)) {
    vostrel::captureRequestParts(d, buffers, number, received);
  }
  return received;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t readv(int d, const iovec* buffers, int number) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_readv()(d, buffers, number);
  return measuredReadv(d, buffers, number);
}

}  // extern "C"
