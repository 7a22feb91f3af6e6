// request_capture.h -- the bookkeeping of the read-side hooks (read, __read_chk, recv,
// __recv_chk, recvfrom, readv): bytes received, and for every plain-HTTP request the bytes
// deliver -- whole, split over reads or several to a read -- its site and categories and its
// start time.
//
// Thread-safety: called by the thread serving the connection (one at a time per connection);
// takes no lock except mt3 when the connection needs a slot. Never allocates; preserves errno.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "common/base/process_state.h"
#include "shim/byte_source.h"
#include "shim/descriptor_table.h"
#include "shim/reentry_guard.h"

namespace vostrel {

// True when a call on `d` may need counting: measurement on, the descriptor measured and open.
inline bool isMeasuredConnection(int d) {
  return vostrelShimEnabled.load(std::memory_order_relaxed) && isOpenMeasuredConnection(d);
}

// The test every read- and write-side hook makes after the real call, on its measured path (the
// untracked path, mayBeMeasured false, went straight through): the call is counted when `d` is
// a measured connection and the call is not one the shim's own work made (the log, a flush,
// ...), whose calls go straight through. Always inlined: it is a few loads.
__attribute__((always_inline)) inline bool isCountedCall(int d) {
  return isMeasuredConnection(d) && !insideShim();
}

// Counts a read that returned `received` > 0 bytes on a measured connection into the buffers
// `parts` (`count` of them, filled in order: the scan reads only the first `received` bytes).
// Bytes beyond what the parts show (none given, as for recv with MSG_TRUNC, which fills no
// buffer) are counted and stepped over unread. Socket bytes of an SSL connection count at the
// server level only; its TLS plaintext (`source`) is scanned like plain HTTP and charged to
// sites only, the server level having counted the socket bytes.
void captureRequestParts(int d, const iovec* parts, int count, ssize_t received,
                         ByteSource source = ByteSource::kSocket);

// The same for one buffer of `length` >= the bytes received; null: nothing to scan.
void captureRequest(int d, const char* data, size_t length, ssize_t received,
                    ByteSource source = ByteSource::kSocket);

}  // namespace vostrel
