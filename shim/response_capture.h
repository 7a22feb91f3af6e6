// response_capture.h -- the bookkeeping of the write-side hooks (write, send, writev, sendfile,
// sendfile64): bytes sent, and for each plain-HTTP response its status class, the end of its
// request's pending state and its response time; in one-slot processes the flush every
// requestInterval writes.
//
// Thread-safety: called by the thread serving the connection; takes no lock except mt3 when the
// connection needs a slot (and the bucket's semaphore in a one-slot flush). Never allocates;
// preserves errno.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace vostrel {

// Counts a write-like call on a measured connection (see isMeasuredConnection) whatever its
// result `written` (negative for a failure). `parts` (`count` buffers) are what the call was
// handed, in order; only the first `written` bytes of them -- what was actually sent -- are
// read.
void captureResponseParts(int d, const iovec* parts, int count, ssize_t written);

// The same for one buffer of `length` bytes.
void captureResponse(int d, const char* data, size_t length, ssize_t written);

// Counts the bytes of a file sent on a measured connection (sendfile): added like a later write
// of the response; never starts a response. `sent` may be negative (nothing counted).
void captureFileBytes(int d, ssize_t sent);

}  // namespace vostrel
