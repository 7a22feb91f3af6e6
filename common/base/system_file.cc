// system_file.cc -- checked opens of this system's files.
#include "common/base/system_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/base/agent_dir.h"

namespace vostrel {
namespace {

constexpr std::size_t kPathSize = 4096;

// The servers' user as trustServersUser told it; -1 while unknown.
std::atomic<int64_t> serversUser{-1};

// Raw close: inside the shim close(2) is our own hook.
void rawClose(int fd) { syscall(SYS_close, fd); }

__attribute__((format(printf, 3, 4))) void say(char* why, std::size_t size, const char* format,
                                               ...) {
  if (why == nullptr || size == 0) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(why, size, format, arguments);
  va_end(arguments);
}

// Splits `path` into its directory (into `dir`) and its last component.
const char* splitPath(const char* path, char* dir, std::size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return nullptr;
  std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (length >= size) return nullptr;
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  return slash + 1;
}

// Root, this process's user, the servers' user (the owner of the shared
// objects, once known) or the agent's user (the agent directory's owner).
bool trustedOwner(uid_t owner) {
  if (owner == 0 || owner == ::geteuid()) return true;
  if (serversUser.load(std::memory_order_acquire) == static_cast<int64_t>(owner)) return true;
  struct stat agent {};
  return ::stat(agentDir(), &agent) == 0 && agent.st_uid == owner;
}

int openDirectoryNoFollow(const char* dir) {
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openDirectoryFollowing(const char* dir) {
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory that is itself a symbolic link (Debian's <server root>/logs
// points into /var/log) is followed only when nobody but a trusted owner can
// have made or replaced the link: its own directory is owned by one and
// writable neither by its group nor by others.
bool linkIsTrusted(const char* dir) {
  struct stat link {};
  if (::lstat(dir, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  char parent[kPathSize];
  const char* name = splitPath(dir, parent, sizeof parent);
  if (name == nullptr) return false;
  struct stat status {};
  if (::lstat(parent, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trustedOwner(status.st_uid)) return false;
  return true;
}

// The checked directory of `path`, or -1 (errno set, reason in why).
int openDirectory(const char* path, const char** name, char* why, std::size_t size) {
  char dir[kPathSize];
  *name = splitPath(path, dir, sizeof dir);
  if (*name == nullptr) {
    errno = EINVAL;
    say(why, size, "%s: not a file path", path);
    return -1;
  }
  int fd = openDirectoryNoFollow(dir);
  // O_DIRECTORY|O_NOFOLLOW on a link fails with ENOTDIR (or ELOOP).
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) && linkIsTrusted(dir)) {
    fd = openDirectoryFollowing(dir);
  }
  if (fd < 0) {
    say(why, size, "%s: directory cannot be opened (errno %d)", dir, errno);
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    int error = errno;
    rawClose(fd);
    errno = error;
    return -1;
  }
  if (!trustedOwner(status.st_uid)) {
    say(why, size, "%s: directory owned by uid %ld, not root, ours, the servers' or the agent's",
        dir, static_cast<long>(status.st_uid));
    rawClose(fd);
    errno = EPERM;
    return -1;
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    say(why, size, "%s: directory writable by others (mode %lo)", dir,
        static_cast<unsigned long>(status.st_mode & 07777));
    rawClose(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace

void trustServersUser(uid_t uid) {
  serversUser.store(static_cast<int64_t>(uid), std::memory_order_release);
}

int openSystemFile(const char* path, int flags, mode_t mode, char* why, std::size_t size) {
  const char* name = nullptr;
  int dir = openDirectory(path, &name, why, size);
  if (dir < 0) return -1;
  const int wanted = flags & (O_ACCMODE | O_APPEND | O_CREAT | O_EXCL);
  int fd;
  do {
    fd = ::openat(dir, name, wanted | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  int error = errno;
  if (fd < 0) {
    struct stat there {};
    // ELOOP: a symbolic link; ENXIO: a FIFO without reader or a socket;
    // EISDIR: a directory opened for writing.
    if ((error == ELOOP || error == ENXIO || error == EISDIR) &&
        ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      say(why, size, "%s: refused, it is %s", path, kindOf(there.st_mode));
    } else {
      say(why, size, "%s: cannot be opened (errno %d)", path, error);
    }
    rawClose(dir);
    errno = error;
    return -1;
  }
  rawClose(dir);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
    rawClose(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    if (S_ISREG(status.st_mode)) {
      say(why, size, "%s: refused, it has %lu links", path,
          static_cast<unsigned long>(status.st_nlink));
    } else {
      say(why, size, "%s: refused, it is %s", path, kindOf(status.st_mode));
    }
    rawClose(fd);
    errno = S_ISREG(status.st_mode) ? EMLINK : EINVAL;
    return -1;
  }
  int fileFlags = ::fcntl(fd, F_GETFL);
  if (fileFlags >= 0) ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    error = errno;
    say(why, size, "%s: cannot be truncated (errno %d)", path, error);
    rawClose(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool unlinkSystemFile(const char* path) {
  const char* name = nullptr;
  int dir = openDirectory(path, &name, nullptr, 0);
  if (dir < 0) return false;
  struct stat status {};
  bool removable = ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                   ((S_ISREG(status.st_mode) && status.st_nlink == 1) || S_ISLNK(status.st_mode));
  bool removed = removable && ::unlinkat(dir, name, 0) == 0;
  rawClose(dir);
  return removed;
}

}  // namespace vostrel
