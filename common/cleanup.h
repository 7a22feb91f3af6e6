// cleanup.h -- what a measuring process does at exit (registered with atexit).
//
// Parent (types 0 and 3: the segment's creator, or its child once the creator
// daemonized and exited; types 1 and 2: the listening process): removes the segment
// (segment_removal.h), unless it still has children, i.e. it daemonized. A type-0 worker adds slot
// 0 into its bucket; a worker of types 1 to 3 adds its slots as one monitor cycle does. Flushes
// wait at most a second for the bucket and are skipped when it stays busy.
// Runs its work at most once per process; never crashes on partial state.
// The module's copy handles types 0, 1 and 3 (type 2: nothing) and removes
// only while shmConfig is set.
#pragma once

namespace vostrel {

void cleanup();

}  // namespace vostrel
