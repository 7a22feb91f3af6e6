// system_file.h -- opening this system's own files (log, lock, registration
// and descriptor files) where anyone in the agent's group may have planted
// something in their place.
//
// The parent directory is opened with O_DIRECTORY|O_NOFOLLOW and must be
// owned by root, by this process's user, by the servers' user (once the
// ownership is resolved and told here) or by the agent's user (the owner of the agent
// directory), and not be writable by others; the file is opened relative to it with
// O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC (so a FIFO or a device never makes the open wait) and must then
// be a regular file with one link before anything reads, writes, truncates or changes it.
// O_NONBLOCK is cleared on the descriptor answered. Never allocates; thread-safe; uses no hooked
// call (close and write are raw system calls).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vostrel {

inline constexpr std::size_t kSystemFileReasonSize = 160;

// Opens absolute `path` with `flags` (O_RDONLY, O_WRONLY, O_APPEND, O_CREAT,
// O_EXCL and O_TRUNC are honoured; O_TRUNC happens only after the checks)
// and `mode` for a creation. Answers the descriptor, or -1 with errno set and
// the reason in `why` (`size` bytes; null switches it off).
int openSystemFile(const char* path, int flags, mode_t mode, char* why, std::size_t size);

// Unlinks absolute `path` relative to its checked directory, only when it is
// a regular file with one link or a symbolic link (never followed). False
// when nothing was removed.
bool unlinkSystemFile(const char* path);

// Trusts `uid`, the owner of the shared objects (ownership.h, once it has resolved who that
// is), as the owner of the directories above.
void trustServersUser(uid_t uid);

}  // namespace vostrel
