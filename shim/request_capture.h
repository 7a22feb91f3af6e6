// request_capture.h -- the bookkeeping of the read-side hooks (read, __read_chk, recv,
// __recv_chk, recvfrom, readv): bytes received, and on the first read of each plain-HTTP
// request the request line and Host header, the site and categories, and the start time.
//
// Thread-safety: called by the thread serving the connection (one at a time per connection);
// takes no lock except mt3 when the connection needs a slot. Never allocates; preserves errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/process_state.h"
#include "shim/descriptor_table.h"

namespace vostrel {

// True when a call on `d` may need counting: measurement on, the descriptor measured and open.
// The cheap test every read- and write-side hook makes after the real call.
inline bool isMeasuredConnection(int d) {
  return vostrelShimEnabled.load(std::memory_order_relaxed) == 1 && isOpenMeasuredConnection(d);
}

// Counts a read that returned `received` > 0 bytes on a measured connection. The first
// `scanLength` bytes at `scanStart` are what the scanner may look at (null or 0: the request
// is counted but not scanned, as for a readv whose first buffer is empty).
void captureRequest(int d, const char* scanStart, size_t scanLength, ssize_t received);

}  // namespace vostrel
