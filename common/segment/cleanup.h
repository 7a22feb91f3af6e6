// cleanup.h -- what a measuring process does at exit (registered with atexit).
//
// First the exit flush (exit_flush.h) of whatever this process measured
// itself. Then the parent (types 0 and 3: the segment's creator, or its child
// once the creator daemonized and exited; types 1 and 2: the listening
// process) removes the segment (segment_removal.h), unless it still has
// children, i.e. it daemonized.
// Runs its work at most once per process; never crashes on partial state.
// The module's copy handles types 0, 1 and 3 (type 2: nothing) and removes
// only while shmConfig is set.
#pragma once

namespace vostrel {

void cleanup();

}  // namespace vostrel
