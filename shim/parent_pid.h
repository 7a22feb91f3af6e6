// parent_pid.h -- reading the server's parent process id from its pid file.
//
// Thread-safe (no shared state besides the read-only pidFile); no allocation.
#pragma once

#include <cstdint>

namespace vostrel {

// The process id written at the start of pidFile (blanks allowed before it), or -1 when the
// file is missing, unreadable, or does not begin with a positive number.
int32_t getParentPid();

}  // namespace vostrel
