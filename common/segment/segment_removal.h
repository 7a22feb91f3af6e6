// segment_removal.h -- removing this server's segment at the parent's exit.
//
// The semaphore sets go first, whatever the lock; then, under the host-wide
// lock file (lock_file.h), the withdrawal mark -2 goes into configVersion, the
// segment and its extension segment are removed (the module detaches them first,
// and only while shmConfig is set) and the creator's descriptor file (with its
// companions) is deleted. When an agent meters the host (its saved totals exist) but none is
// attached, the marked segment, its extension and the files stay for the agent's return
// instead (the next start-up bounds how many stay). The lock is broken
// after its ten seconds, so the removal always happens. Removing what is
// already gone has no effect. Call from one thread (exit); blocks up to the
// lock's ten seconds.
#pragma once

namespace vostrel {

// True while this process has a child that has not been reaped: such a process
// handed the running server over to it (daemonizing) and must not remove
// anything. Uses waitid(P_ALL, WEXITED|WNOHANG|WNOWAIT); reaps nothing.
bool hasUnreapedChildren();

// The removal as described above (parent process only).
void removeOwnSegment();

}  // namespace vostrel
