// segment_removal.cc -- the parent's removal of its segment at exit.
#include "common/segment_removal.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/lock_file.h"
#include "common/process_state.h"
#include "common/registration.h"
#include "common/system_file.h"
#include "common/variant.h"

namespace vostrel {
namespace {

// Only the sets this process made or checked: a bucket's semId word may name
// anyone's set.
void removeSemaphoreSets() {
  int32_t count = numStructures.load();
  for (int32_t i = 0; i < count && i < kMaxOwnSemaphores; ++i) {
    int32_t id = ownSemaphore(i);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
  }
  forgetSemaphores();
}

void markWithdrawn(ConfigInfo* config) {
  __atomic_store_n(&config->configVersion, kWithdrawnVersion, __ATOMIC_RELEASE);
}

}  // namespace

bool hasUnreapedChildren() {
  int savedErrno = errno;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  bool children = result == 0 || errno != ECHILD;
  errno = savedErrno;
  return children;
}

void removeOwnSegment() {
  int savedErrno = errno;
  // The semaphores go whatever the lock says: nothing may flush any more.
  removeSemaphoreSets();
  // Taken, or broken after the wait: a planted lock never leaves the segment.
  hx_lock();
  ConfigInfo* config = shmConfig.load();
  if constexpr (kModule) {
    if (config != nullptr) {
      markWithdrawn(config);
      shmPtr.store(nullptr);
      shmConfig.store(nullptr);
      ::shmdt(config);
      ::shmctl(shmid.load(), IPC_RMID, nullptr);
    }
  } else {
    if (config != nullptr) markWithdrawn(config);
    ::shmctl(shmid.load(), IPC_RMID, nullptr);
  }
  char descriptorPath[kRegistrationPathSize];
  // Named after the creator, also when its daemonized child removes.
  int32_t creator = creatorPid.load();
  if (creator <= 0) creator = static_cast<int32_t>(::getpid());
  if (descriptorPathFor(creator, descriptorPath, sizeof descriptorPath)) {
    unlinkSystemFile(descriptorPath);
    unlinkCompanionFiles(descriptorPath);
  }
  hx_unlock();
  errno = savedErrno;
}

}  // namespace vostrel
