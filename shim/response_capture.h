// response_capture.h -- the bookkeeping of the write-side hooks (write, send, writev, sendfile,
// sendfile64): bytes sent, and on the first write of each plain-HTTP response its status class,
// the end of the request's pending state and its response time; in one-slot processes the flush
// every requestInterval writes.
//
// Thread-safety: called by the thread serving the connection; takes no lock except mt3 when the
// connection needs a slot (and the bucket's semaphore in a type-0 flush). Never allocates;
// preserves errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vostrel {

// Counts a write-like call on a measured connection (see isMeasuredConnection) whatever its
// result `written` (negative for a failure). The first `headLength` bytes at `headStart` are
// the response start the call handed over (null or 0: not examined, as for a writev whose
// first buffer is empty).
void captureResponse(int d, const char* headStart, size_t headLength, ssize_t written);

// Counts the bytes of a file sent on a measured connection (sendfile): added like a later write
// of the response; never starts a response. `sent` may be negative (nothing counted).
void captureFileBytes(int d, ssize_t sent);

}  // namespace vostrel
