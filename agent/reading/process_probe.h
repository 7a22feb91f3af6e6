// process_probe.h -- what /proc tells about a running server: whether one of the shims is
// mapped into it, its user, its children, and every process that has a shim mapped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrel::agent {

// The path of the shim library (a file of the families' table) mapped into `pid`; empty when
// none is, nullopt when /proc/PID/maps cannot be read (gone, or another user's).
std::optional<std::string> mappedShim(int pid);

// Every process whose maps name a shim library, by pid.
std::vector<int> processesWithShim();

// The effective user of a process; nullopt when it is gone.
std::optional<uid_t> processUser(int pid);

// The process's children (all threads' lists).
std::vector<int> childrenOf(int pid);

// The command name (/proc/PID/comm); empty when gone.
std::string processName(int pid);

bool processRuns(int pid);

}  // namespace vostrel::agent
