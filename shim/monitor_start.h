// monitor_start.h -- how the accept hook starts the process's monitor thread
// (common/counting/monitor.h): in a process that has never started a thread, the monitor
// leaves the shared descriptor table for one of its own, so that the server's single thread
// keeps a table with one user (see monitor_start.cc for why and how).
#pragma once

namespace vostrel {

// Starts the monitor thread unless this process has one. In a process that never started a
// thread, waits (at most about 10 ms, unless the monitor is already leaving) until the monitor
// has left the shared descriptor table or stays in it. errno is kept.
void startMonitorFromHook();

}  // namespace vostrel
