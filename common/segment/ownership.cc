// ownership.cc -- owner, group and mode of the shared objects and files.
#include "common/segment/ownership.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/adapter_log.h"
#include "common/base/agent_dir.h"
#include "common/base/errno_keeper.h"
#include "common/base/system_file.h"
#include "common/discovery/server_info.h"
#include "common/layout/agent_files.h"

namespace vostrel {
namespace {

constexpr std::size_t kLookupBufferSize = 16384;

Ownership resolved;
pthread_once_t resolvedOnce = PTHREAD_ONCE_INIT;

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// "123" or "#123" (the server configuration's numeric form); false otherwise.
bool parseNumericId(const char* text, long* out) {
  if (*text == '#') ++text;
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return false;
  *out = value;
  return true;
}

bool lookUpUser(const char* name, uid_t* out) {
  long numeric;
  if (parseNumericId(name, &numeric)) {
    *out = static_cast<uid_t>(numeric);
    return true;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[kLookupBufferSize];
  if (::getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  *out = found->pw_uid;
  return true;
}

bool lookUpGroup(const char* name, gid_t* out) {
  long numeric;
  if (parseNumericId(name, &numeric)) {
    *out = static_cast<gid_t>(numeric);
    return true;
  }
  struct group entry;
  struct group* found = nullptr;
  char buffer[kLookupBufferSize];
  if (::getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return false;
  }
  *out = found->gr_gid;
  return true;
}

void resolveForProcess() {
  ErrnoKeeper keepErrno;
  resolved = resolveOwnership(::geteuid(), ::getegid(), workerUser, workerGroup,
                              std::getenv(files::kGroupVariable));
  trustServersUser(resolved.uid);
}

// Changes nothing that is already right, so a non-root owner does not fail on
// an fchown it does not need.
bool applyToFd(int fd, mode_t mode) {
  Ownership wanted = sharedOwnership();
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  bool ok = true;
  if (now.st_uid != wanted.uid || now.st_gid != wanted.gid) {
    ok = ::fchown(fd, wanted.uid, wanted.gid) == 0;
  }
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) ok = false;
  return ok;
}

// Raw read: inside the shim read(2) is our own hook.
ssize_t readFile(const char* path, char* out, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = syscall(SYS_read, fd, out, size - 1);
  syscall(SYS_close, fd);
  if (got < 0) return -1;
  out[got] = '\0';
  return got;
}

// When this process began, in seconds since the epoch (0 when unknown), to a
// clock tick: field 22 of /proc/self/stat counts ticks after boot, and the
// clocks now tell how long ago that was.
double processStartTime() {
  char text[4096];
  if (readFile("/proc/self/stat", text, sizeof text) <= 0) return 0;
  const char* field = std::strrchr(text, ')');  // the name may hold blanks
  if (field == nullptr) return 0;
  for (int index = 2; index < 22 && field != nullptr; ++index) field = std::strchr(field + 1, ' ');
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (field == nullptr || ticksPerSecond <= 0) return 0;
  double startedAfterBoot = std::strtod(field + 1, nullptr) / static_cast<double>(ticksPerSecond);
  struct timespec sinceBoot;
  struct timespec now;
  if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return 0;
  }
  auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
  return seconds(now) - (seconds(sinceBoot) - startedAfterBoot);
}

// A log created by this process before the ownership was known (the
// server's identification logs first) gets it now. One that existed before
// this process, or whose birth time the file system does not keep, is left
// as it is: it may belong to another server.
void adoptLogCreatedByThisProcess() {
  // Checked like every open of the log: a FIFO there must not block us.
  int fd = openSystemFile(agentLogPath(), O_WRONLY | O_APPEND, 0, nullptr, 0);
  if (fd < 0) return;
  struct statx status;
  double started = processStartTime();
  if (started > 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_UID, &status) == 0 &&
      (status.stx_mask & STATX_BTIME) != 0 && status.stx_uid == ::geteuid()) {
    double born = static_cast<double>(status.stx_btime.tv_sec) + status.stx_btime.tv_nsec / 1e9;
    constexpr double kTickSlack = 0.02;  // the start time has clock-tick resolution
    if (born + kTickSlack >= started) applyToFd(fd, kSharedObjectMode);
  }
  syscall(SYS_close, fd);
}

// The log's hook runs under the log's own lock: it must not log.
void applyLogOwnership(int fd) {
  ErrnoKeeper keepErrno;
  applyToFd(fd, kSharedObjectMode);
}

}  // namespace

Ownership resolveOwnership(uid_t creatorUid, gid_t creatorGid, const char* workerUser,
                           const char* workerGroup, const char* groupSetting) {
  Ownership result{creatorUid, creatorGid};
  uid_t uid;
  if (creatorUid == 0 && !isEmpty(workerUser) && lookUpUser(workerUser, &uid)) result.uid = uid;
  gid_t gid;
  bool fromSetting = !isEmpty(groupSetting) && lookUpGroup(groupSetting, &gid);
  if (fromSetting || (!isEmpty(workerGroup) && lookUpGroup(workerGroup, &gid))) result.gid = gid;
  return result;
}

Ownership sharedOwnership() {
  pthread_once(&resolvedOnce, resolveForProcess);
  return resolved;
}

bool applySegmentOwnership(int shmId) {
  ErrnoKeeper keepErrno;
  Ownership wanted = sharedOwnership();
  struct shmid_ds status;
  bool ok = ::shmctl(shmId, IPC_STAT, &status) == 0;
  if (ok) {
    status.shm_perm.uid = wanted.uid;
    status.shm_perm.gid = wanted.gid;
    status.shm_perm.mode = kSharedObjectMode;
    ok = ::shmctl(shmId, IPC_SET, &status) == 0;
  }
  if (!ok) logMessage("shmctl(%d, IPC_SET) failed: errno %d", shmId, errno);
  return ok;
}

bool applySemaphoreOwnership(int semId) {
  ErrnoKeeper keepErrno;
  Ownership wanted = sharedOwnership();
  struct semid_ds status;
  bool ok = ::semctl(semId, 0, IPC_STAT, &status) == 0;
  if (ok) {
    status.sem_perm.uid = wanted.uid;
    status.sem_perm.gid = wanted.gid;
    status.sem_perm.mode = kSharedObjectMode;
    ok = ::semctl(semId, 0, IPC_SET, &status) == 0;
  }
  if (!ok) logMessage("semctl(%d, IPC_SET) failed: errno %d", semId, errno);
  return ok;
}

bool applyFileOwnership(int fd, mode_t mode) {
  ErrnoKeeper keepErrno;
  bool ok = applyToFd(fd, mode);
  if (!ok) logMessage("fchown(%d) failed: errno %d", fd, errno);
  return ok;
}

void installLogOwnership() {
  ErrnoKeeper keepErrno;
  sharedOwnership();
  setLogOwnershipHook(applyLogOwnership);
  adoptLogCreatedByThisProcess();
}

}  // namespace vostrel
