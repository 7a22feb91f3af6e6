// shim_monitor.h -- the monitor thread of threaded servers (types 1 to 3):
// every flushInterval seconds it adds all slots into the process's bucket and
// refreshes the configuration copy.
//
// The bucket is taken with a bounded wait; a bucket busy past the bound is
// skipped for that cycle (counts stay in the slots). The thread ends only when
// the semaphore is gone (EIDRM/EINVAL) or the type is not threaded.
#pragma once

#include <pthread.h>

namespace vostrel {

// The thread's name as ps -L and /proc/<pid>/task/<tid>/comm show it.
inline constexpr const char* kMonitorThreadName = "vostrel-monitor";

// The thread's body; ignores its argument.
void* monitor(void* argument);

// Starts the monitor thread once per process: detached, with every signal
// blocked in it so it never takes the server's signals. Safe to call from
// any thread; later calls (also from threads of a forked child whose parent
// had started one) start it only once per process.
void startMonitorThread();

// The monitor thread of this process, valid once monitorThreadStarted().
extern pthread_t tid;
bool monitorThreadStarted();

}  // namespace vostrel
