// lock_file.cc -- the host-wide lock file: held while it exists.
#include "common/lock_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/agent_dir.h"

namespace vostrel {
namespace {

constexpr mode_t kLockFileMode = 0600;

void pause(int milliseconds) {
  struct timespec remaining = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

int lockFileTake(const char* path, int attempts, int pauseMilliseconds) {
  int savedErrno = errno;
  int taken = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int fd;
    do {
      fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      // Raw close: inside the shim close(2) is our own hook.
      syscall(SYS_close, fd);
      taken = 1;
      break;
    }
    // Only an existing file means someone else holds it; any other failure
    // (no directory, no rights) must not stop the removal for ever.
    if (errno != EEXIST) {
      taken = 1;
      break;
    }
    if (attempt + 1 < attempts) pause(pauseMilliseconds);
  }
  errno = savedErrno;
  return taken;
}

void lockFileRelease(const char* path) {
  int savedErrno = errno;
  ::unlink(path);
  errno = savedErrno;
}

int hx_lock() { return lockFileTake(agentLockPath(), kLockAttempts, 1000); }

void hx_unlock() { lockFileRelease(agentLockPath()); }

}  // namespace vostrel
