// lock_file.cc -- the host-wide lock file: held while it exists, naming its holder.
#include "common/segment/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/base/agent_dir.h"
#include "common/base/errno_keeper.h"
#include "common/base/system_file.h"

namespace vostrel {
namespace {

constexpr mode_t kLockFileMode = 0600;

// The file this process created when it last took the lock: only that one is
// ever unlinked on release (the directory is writable by the agent's group).
std::atomic<dev_t> heldDevice{0};
std::atomic<ino_t> heldInode{0};

void pause(int milliseconds) {
  struct timespec remaining = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Raw calls: inside the shim read/write/close are our own hooks.
void rawClose(int fd) { syscall(SYS_close, fd); }

// The exclusive create, in the checked directory; on success the file names
// this process.
bool create(const char* path) {
  int fd = openSystemFile(path, O_WRONLY | O_CREAT | O_EXCL, kLockFileMode, nullptr, 0);
  if (fd < 0) return false;
  char text[16];
  int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
  if (length > 0) syscall(SYS_write, fd, text, static_cast<size_t>(length));
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    heldDevice.store(status.st_dev);
    heldInode.store(status.st_ino);
  }
  rawClose(fd);
  return true;
}

// What is at `path` now, without following a link; false when nothing is.
bool look(const char* path, struct stat* out) { return ::lstat(path, out) == 0; }

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The holder's pid as the file says, or 0 when it says none (not written yet,
// or not a file this system makes: link, FIFO, device, hard link).
int32_t holderOf(const char* path, const struct stat& seen) {
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return 0;
  // Whatever is swapped in meanwhile, the open never waits (system_file.h).
  int fd = openSystemFile(path, O_RDONLY, 0, nullptr, 0);
  if (fd < 0) return 0;
  struct stat status {};
  char text[16] = {};
  ssize_t got = 0;
  if (::fstat(fd, &status) == 0 && sameFile(status, seen)) {
    got = syscall(SYS_read, fd, text, sizeof text - 1);
  }
  rawClose(fd);
  int32_t pid = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && pid < 10000000; ++i) {
    pid = pid * 10 + (text[i] - '0');
  }
  return pid;
}

// A lock is broken when its holder is gone, when it is not a lock file this
// system makes, or when it is older than the wait (`final`: the last attempt,
// however young its timestamp says it is; an attacker can set that).
bool isStale(const char* path, const struct stat& seen, int waitSeconds, bool final) {
  if (final) return true;
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return true;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - seen.st_mtime > waitSeconds) return true;
  int32_t holder = holderOf(path, seen);
  return holder > 0 && ::kill(holder, 0) != 0 && errno == ESRCH;
}

// Unlinks what is at `path` only while it is still the file that was judged.
void breakLock(const char* path, const struct stat& judged) {
  struct stat now {};
  if (look(path, &now) && sameFile(now, judged)) ::unlink(path);
}

}  // namespace

int lockFileTake(const char* path, int attempts, int pauseMilliseconds) {
  ErrnoKeeper keepErrno;
  const int waitSeconds = (attempts * pauseMilliseconds + 999) / 1000;
  int result = kLockProceeding;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (create(path)) {
      result = kLockTaken;
      break;
    }
    // Only an existing file means someone else holds it; any other failure
    // (no directory, no rights) must not stop the removal for ever.
    if (errno != EEXIST) break;
    struct stat seen {};
    if (!look(path, &seen)) continue;  // released meanwhile: try again at once
    const bool final = attempt + 1 == attempts;
    if (isStale(path, seen, waitSeconds, final)) {
      breakLock(path, seen);
      if (create(path)) {
        result = kLockTaken;
        break;
      }
    }
    if (!final) pause(pauseMilliseconds);
  }
  // Not taken after the wait (raced again and again): the caller goes on
  // without it rather than leave its segment behind.
  return result;
}

void lockFileRelease(const char* path) {
  ErrnoKeeper keepErrno;
  struct stat now {};
  // The inode number alone could be a new file's (file systems reuse them);
  // the pid in it must be ours too.
  if (look(path, &now) && now.st_dev == heldDevice.load() && now.st_ino == heldInode.load() &&
      holderOf(path, now) == static_cast<int32_t>(::getpid())) {
    ::unlink(path);
  }
  heldDevice.store(0);
  heldInode.store(0);
}

int hx_lock() { return lockFileTake(agentLockPath(), kLockAttempts, 1000); }

void hx_unlock() { lockFileRelease(agentLockPath()); }

}  // namespace vostrel
