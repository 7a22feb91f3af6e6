// shim_recv.cc -- the recv, __recv_chk and recvfrom hooks: like read (flags passed through
// unchanged). A MSG_PEEK read leaves the bytes in the socket for the next read, so it counts
// nothing (some servers peek at every connection to their SSL ports). A MSG_TRUNC read
// discards the bytes without filling the buffer: they are counted, never scanned. recvfrom is
// counted only on a measured connection, i.e. a connected socket the shim tracks, whatever its
// address argument.
#include <sys/socket.h>

#include "shim/real_calls.h"
#include "shim/request_capture.h"

using vostrel::captureRequest;
using vostrel::isCountedCall;

namespace {

// Every entry point, after the real call.
inline ssize_t countReceived(int d, const void* buffer, ssize_t received, int flags) {
  if (received > 0 && (flags & MSG_PEEK) == 0 && isCountedCall(d)) {
    const char* filled = (flags & MSG_TRUNC) != 0 ? nullptr : static_cast<const char*>(buffer);
    captureRequest(d, filled, static_cast<size_t>(received), received);
  }
  return received;
}

// The measured paths, out of line: the untracked one stays a test and a jump.
__attribute__((noinline)) ssize_t measuredRecv(int d, void* buffer, size_t count, int flags) {
  VOSTREL_REAL_OR_FAIL(real, recv);
  return countReceived(d, buffer, real(d, buffer, count, flags), flags);
}

__attribute__((noinline)) ssize_t measuredRecvChk(int d, void* buffer, size_t count,
                                                  size_t bufferSize, int flags) {
  VOSTREL_REAL_OR_FAIL(real, __recv_chk);
  return countReceived(d, buffer, real(d, buffer, count, bufferSize, flags), flags);
}

__attribute__((noinline)) ssize_t measuredRecvfrom(int d, void* buffer, size_t count, int flags,
                                                   sockaddr* address, socklen_t* length) {
  VOSTREL_REAL_OR_FAIL(real, recvfrom);
  return countReceived(d, buffer, real(d, buffer, count, flags, address, length), flags);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t recv(int d, void* buffer, size_t count, int flags) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_recv()(d, buffer, count, flags);
  return measuredRecv(d, buffer, count, flags);
}

__attribute__((visibility("default"))) ssize_t __recv_chk(int d, void* buffer, size_t count,
                                                          size_t bufferSize, int flags) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry___recv_chk()(d, buffer, count, bufferSize, flags);
  return measuredRecvChk(d, buffer, count, bufferSize, flags);
}

__attribute__((visibility("default"))) ssize_t recvfrom(int d, void* buffer, size_t count,
                                                        int flags, sockaddr* address,
                                                        socklen_t* length) {
  if (!vostrel::mayBeMeasured(d)) [[likely]]
    return vostrel::realEntry_recvfrom()(d, buffer, count, flags, address, length);
  return measuredRecvfrom(d, buffer, count, flags, address, length);
}

}  // extern "C"
