// lock_file.h -- the host-wide lock file that serialises removals of segments
// ("<agent dir>/data/havrix_LOCK").
//
// The lock is held while the file exists. Taking it is one exclusive create
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), so two processes never both win.
// Thread-safe; blocks the caller up to about ten seconds.
#pragma once

namespace vostrel {

inline constexpr int kLockAttempts = 10;

// Up to ten attempts one second apart. 1 when taken: the file was created, or
// it cannot be created for a reason other than its existence. 0 when it was
// still there at the tenth attempt. errno is preserved.
int hx_lock();

// Deletes the lock file. errno is preserved.
void hx_unlock();

// The same on an explicit path with a given number of attempts and pause
// (milliseconds); hx_lock() is lockFileTake(agentLockPath(), 10, 1000).
int lockFileTake(const char* path, int attempts, int pauseMilliseconds);
void lockFileRelease(const char* path);

}  // namespace vostrel
