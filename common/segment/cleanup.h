// cleanup.h -- what a measuring process does at exit (registered with atexit).
//
// First the exit flush (exit_flush.h) of whatever this process measured
// itself. Then the parent (Apache models: the segment's creator, or its child
// once the creator daemonized and exited; Netscape family: the listening
// process) removes the segment (segment_removal.h), unless it still has
// children, i.e. it daemonized.
// Runs its work at most once per process; never crashes on partial state.
// The module's copy does nothing for attaching workers (iPlanet 6) and
// removes only while shmConfig is set.
#pragma once

namespace vostrel {

void cleanup();

}  // namespace vostrel
