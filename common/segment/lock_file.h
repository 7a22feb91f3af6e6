// lock_file.h -- the host-wide lock file that serialises removals of segments
// ("<agent dir>/data/havrix_LOCK").
//
// The lock is held while the file exists. Taking it is one exclusive create
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), so two processes never both win. The
// directory is writable by the agent's group, so the file may be planted.
// Thread-safe; blocks the caller up to about ten seconds.
#pragma once

namespace vostrel {

inline constexpr int kLockAttempts = 10;
inline constexpr int kLockTaken = 1;       // the lock file is this process's
inline constexpr int kLockProceeding = 2;  // going on without it

// Up to ten attempts one second apart. The file holds the holder's pid. A
// lock is broken (unlinked only while it is still the inode that was judged)
// when its holder is gone (kill(pid, 0) fails with ESRCH), when it is not a
// regular file with one link, when its timestamp is older than the wait, and
// at the last attempt whatever it says: a planted lock delays the caller by
// the wait at most. kLockTaken when the file was created; kLockProceeding
// when it cannot be created for a reason other than its existence, or was
// taken again by someone else after being broken. errno is preserved.
int hx_lock();

// Deletes the lock file if it is still the one this process created. errno
// is preserved.
void hx_unlock();

// The same on an explicit path with a given number of attempts and pause
// (milliseconds); the wait is attempts * pause. hx_lock() is
// lockFileTake(agentLockPath(), 10, 1000).
int lockFileTake(const char* path, int attempts, int pauseMilliseconds);
void lockFileRelease(const char* path);

}  // namespace vostrel
