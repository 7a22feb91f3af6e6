// exit_flush.h -- a measuring worker's last counts, added once as it ends.
//
// Runs from the clean-up (exit(), through atexit) and from the _exit/_Exit
// hooks, whichever comes first; later calls in the same process do nothing.
// Only a process that measured connections itself flushes (its currentPid is
// its own id): a vfork child, a process a worker forked (CGI, piped logger)
// or a launcher adds nothing. A one-slot process adds slot 0, a threaded one
// every slot as a monitor cycle does. The own bucket is waited for at most a
// second; when it stays busy (the agent holding it) any other bucket that is
// free at once takes the counts, since the agent sums all buckets.
// errno is preserved.
#pragma once

namespace vostrel {

void exitFlush();

}  // namespace vostrel
