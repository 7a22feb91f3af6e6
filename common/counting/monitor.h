// monitor.h -- the monitor thread of every measuring process: every
// flushInterval seconds it adds the process's slots into its bucket (all
// slots in threaded servers, slot 0 as writeResult does in one-slot ones, so
// an idle worker's counts still arrive), and every second it takes a newer
// configuration and, in one-slot processes, makes a flush the serving
// thread's time floor held back (flush_cadence.h).
//
// The bucket is taken with a bounded wait; a bucket busy past the bound is
// skipped for that cycle (counts stay in the slots). The thread ends only when
// the semaphore is gone (EIDRM/EINVAL) or the type is unknown.
//
// Forking beside it is safe: it holds no lock of the serving thread's while it
// sleeps; slotsLock, the configuration ring's writer mark and the log's lock
// are reset in a forked child, a semaphore it holds is not inherited (its undo
// entry stays with this process), and the child, which never measured,
// neither starts a monitor of its own nor flushes at exit.
#pragma once

#include <pthread.h>

namespace vostrel {

// The thread's name as ps -L and /proc/<pid>/task/<tid>/comm show it.
inline constexpr const char* kMonitorThreadName = "vostrel-monitor";

// The thread's body; ignores its argument.
void* monitor(void* argument);

// What the thread runs first, in itself, before its first tick: the library
// that starts it may set the thread up for its own calls (the shim's).
using MonitorPrologue = void (*)();

// Starts the monitor thread once per process: detached, with every signal
// blocked in it so it never takes the server's signals, running `prologue`
// (if any) first. Safe to call from any thread; later calls (also from
// threads of a forked child whose parent had started one) start it only once
// per process. True when this call created the thread.
bool startMonitorThread(MonitorPrologue prologue = nullptr);

// Makes startMonitorThread do nothing in this process, as if it had started one. In-process
// tests of the hooks only.
void holdMonitorThreadForTests();

// The monitor thread of this process, valid once monitorThreadStarted().
extern pthread_t tid;
bool monitorThreadStarted();

}  // namespace vostrel
