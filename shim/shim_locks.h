// shim_locks.h -- the process-wide mutexes of the hooks: mt (first-connection start-up and the
// iPlanet 6 listen-socket discovery), mt3 (descriptor-to-slot table), mt4 (accept bookkeeping).
//
// Lock order: mt4 -> mt; mt4 -> mt3 -> slotsLock (mt2); the adapter log's lock always last.
// All three are plain, statically initialised mutexes. armShimLockForkSafety() registers, once
// per process image, a fork handler that re-initialises them in the child: the child has one
// thread, so a lock some parent thread held at the fork is simply free there. Called lazily from
// the hooks (never from a static constructor); thread-safe.
#pragma once

#include <pthread.h>

namespace vostrel {

extern pthread_mutex_t mt;
extern pthread_mutex_t mt3;
extern pthread_mutex_t mt4;

void armShimLockForkSafety();

}  // namespace vostrel
