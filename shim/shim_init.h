// shim_init.h -- bringing a shim process from an identified server to one that
// measures: creating the segment (listening process), attaching to it (iPlanet
// 6 workers) and restoring the buckets' semaphore units (Apache workers).
//
// Each runs once per process, from one thread (the listen hook, or the accept
// hook under mt4/mt); success shows only as vostrelShimEnabled 1, failures
// only in the adapter log.
#pragma once

namespace vostrel {

// Listening process, first configured listen socket: descriptor table,
// working records, segment and semaphores, registration files.
void initializeVostrelShim();

// iPlanet 6 worker, first measured connection: descriptor table, working
// records, attachment to the segment the registration file names.
void initIplanetSharedMemInfo();

// Apache worker that first learned the parent's id: raises each bucket's
// semaphore to 1 only where it is 0 (never above 1), by the ids this process
// created or checked (process_state.h). On a set that is gone,
// logs "cannot unlock the semaphores ", removes the segment and cleans up.
void unlockSemaphores();

// "<server root>logs/httpd.pid", set by initializeVostrelShim ("" before).
inline constexpr int kPidFileSize = 4096;
extern char pidFile[kPidFileSize];

}  // namespace vostrel
