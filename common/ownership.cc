// ownership.cc -- owner, group and mode of the shared objects and files.
#include "common/ownership.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/adapter_log.h"
#include "common/agent_files.h"
#include "common/server_info.h"

namespace vostrel {
namespace {

// Works out one owner and group for everything the process shares, then applies them with a mode
// to shared memory segments, semaphore sets and open files. The pair is computed at the first
// request and kept in `resolved`, so the worker's user and group must be known before then. Each
// apply function reports failure by its result and leaves the caller's errno as it was.
constexpr std::size_t kLookupBufferSize = 16384;

Ownership resolved;
pthread_once_t resolvedOnce = PTHREAD_ONCE_INIT;

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// "123" or "#123" (the server configuration's numeric form); false otherwise.
bool parseNumericId(const char* text, long* out) {
  if (*text == '#') ++text;
  // Demanding a digit here keeps out the blanks and signs that strtol would accept, so "-1" is not
  // a number.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // A partial number such as "12x", or one too large for a long, is refused and then looked up as
  // a name.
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
  // An unknown name returns 0 with `found` null, so both tests are needed.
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

// Can run inside the log's ownership hook, so nothing called from here may log.
void resolveForProcess() {
  int savedErrno = errno;
  resolved = resolveOwnership(::geteuid(), ::getegid(), workerUser, workerGroup,
                              std::getenv(files::kGroupVariable));
  errno = savedErrno;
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
  // The mask drops the file type bits of st_mode, which would never equal a plain mode. The mode
  // is still attempted after a failed fchown.
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) ok = false;
  return ok;
}

// The log's hook runs under the log's own lock: it must not log.
void applyLogOwnership(int fd) {
  int savedErrno = errno;
  applyToFd(fd, kSharedObjectMode);
  errno = savedErrno;
}

}  // namespace

// Only a root creator hands the uid over to the worker user; any other keeps its own. A name that
// cannot be resolved leaves the creator's id in place.
Ownership resolveOwnership(uid_t creatorUid, gid_t creatorGid, const char* workerUser,
                           const char* workerGroup, const char* groupSetting) {
  Ownership result{creatorUid, creatorGid};
  uid_t uid;
  if (creatorUid == 0 && !isEmpty(workerUser) && lookUpUser(workerUser, &uid)) result.uid = uid;
  gid_t gid;
  bool fromSetting = !isEmpty(groupSetting) && lookUpGroup(groupSetting, &gid);
  // The setting wins over the worker's group: with a setting that names no group and workerGroup
  // "#33", the gid becomes 33.
  if (fromSetting || (!isEmpty(workerGroup) && lookUpGroup(workerGroup, &gid))) result.gid = gid;
  return result;
}

Ownership sharedOwnership() {
  pthread_once(&resolvedOnce, resolveForProcess);
  return resolved;
}

bool applySegmentOwnership(int shmId) {
  int savedErrno = errno;
  Ownership wanted = sharedOwnership();
  struct shmid_ds status;
  // IPC_STAT fills the structure first, so IPC_SET gets current values in the fields not changed
  // here.
  bool ok = ::shmctl(shmId, IPC_STAT, &status) == 0;
  if (ok) {
    status.shm_perm.uid = wanted.uid;
    status.shm_perm.gid = wanted.gid;
    status.shm_perm.mode = kSharedObjectMode;
    ok = ::shmctl(shmId, IPC_SET, &status) == 0;
  }
  if (!ok) logMessage("shmctl(%d, IPC_SET) failed: errno %d", shmId, errno);
  errno = savedErrno;
  return ok;
}

bool applySemaphoreOwnership(int semId) {
  int savedErrno = errno;
  Ownership wanted = sharedOwnership();
  struct semid_ds status;
  bool ok = ::semctl(semId, 0, IPC_STAT, &status) == 0;
  if (ok) {
    status.sem_perm.uid = wanted.uid;
    status.sem_perm.gid = wanted.gid;
    status.sem_perm.mode = kSharedObjectMode;
    ok = ::semctl(semId, 0, IPC_SET, &status) == 0;
  }
  // Logged before errno is restored, while it still holds the failure's cause.
  if (!ok) logMessage("semctl(%d, IPC_SET) failed: errno %d", semId, errno);
  errno = savedErrno;
  return ok;
}

bool applyFileOwnership(int fd, mode_t mode) {
  int savedErrno = errno;
  bool ok = applyToFd(fd, mode);
  if (!ok) logMessage("fchown(%d) failed: errno %d", fd, errno);
  errno = savedErrno;
  return ok;
}

void installLogOwnership() { setLogOwnershipHook(applyLogOwnership); }

}  // namespace vostrel
