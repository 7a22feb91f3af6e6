// module_startup.h -- the module's start-up in the server's parent process:
// the server root, the server's configuration, a segment with one bucket and
// its registration for the agent and the next start-up.
//
// Thread-safety: runs in the parent before any child exists, in one thread.
#pragma once

#include "module/apache13.h"

namespace vostrel {

// The init hook. Measurement is on afterwards only when the segment and its
// semaphore are in place; failures are logged, never reported to the server.
void onServerInit1(server_rec* server, pool* configPool);

// Creates and registers the one-bucket segment: 1 when it is in place, else
// 0. A second call in the same loaded copy ends the process (status 0).
int createSharedMemory();

// Writes the registration and descriptor files, after removing what the
// previous start-up registered.
void doTheShmWork();

}  // namespace vostrel
