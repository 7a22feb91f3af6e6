// shim_recv.cc -- the recv, __recv_chk and recvfrom hooks: like read (flags passed through
// unchanged). A MSG_PEEK read leaves the bytes in the socket for the next read, so it counts
// nothing (some servers peek at every connection to their SSL ports). A MSG_TRUNC read
// discards the bytes without filling the buffer: they are counted, never scanned. recvfrom is
// counted only on a measured connection, i.e. a connected socket the shim tracks, whatever its
// address argument.
#include <sys/socket.h>

#include <cerrno>

#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/request_capture.h"

using vostrel::captureRequest;
using vostrel::insideShim;
using vostrel::isMeasuredConnection;

namespace {

inline void countReceived(int d, const void* buffer, ssize_t received, int flags) {
  if (received > 0 && (flags & MSG_PEEK) == 0 && isMeasuredConnection(d) && !insideShim()) {
    const char* filled = (flags & MSG_TRUNC) != 0 ? nullptr : static_cast<const char*>(buffer);
    captureRequest(d, filled, static_cast<size_t>(received), received);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t recv(int d, void* buffer, size_t count, int flags) {
  auto real = vostrel::real_recv();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffer, count, flags);
  countReceived(d, buffer, received, flags);
  return received;
}

__attribute__((visibility("default"))) ssize_t __recv_chk(int d, void* buffer, size_t count,
                                                          size_t bufferSize, int flags) {
  auto real = vostrel::real___recv_chk();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffer, count, bufferSize, flags);
  countReceived(d, buffer, received, flags);
  return received;
}

__attribute__((visibility("default"))) ssize_t recvfrom(int d, void* buffer, size_t count,
                                                        int flags, sockaddr* address,
                                                        socklen_t* length) {
  auto real = vostrel::real_recvfrom();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t received = real(d, buffer, count, flags, address, length);
  countReceived(d, buffer, received, flags);
  return received;
}

}  // extern "C"
