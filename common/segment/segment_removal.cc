// segment_removal.cc -- the parent's removal of its segment at exit.
#include "common/segment/segment_removal.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/adapter_log.h"
#include "common/base/agent_dir.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/base/system_file.h"
#include "common/base/variant.h"
#include "common/segment/extension_segment.h"
#include "common/segment/lock_file.h"
#include "common/segment/registration.h"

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

// An agent meters this host (its saved totals are there) but none is attached now (this
// process holds the only attachment): the withdrawn segment stays for it to read on its return,
// with its descriptor file and companions; the next start-up keeps a few such (registration.h).
bool leftForAgent() {
  struct shmid_ds status;
  if (::shmctl(shmid.load(), IPC_STAT, &status) != 0) return false;
  struct stat totals;
  if (::stat(agentTotalsPath(), &totals) != 0) return false;
  if (status.shm_nattch > 1) {
    // Said, so that a segment the agent will not find can be traced to who held it.
    logMessage("segment %d removed at the stop: %d attachments (last by process %d)",
               static_cast<int>(shmid.load()), static_cast<int>(status.shm_nattch),
               static_cast<int>(status.shm_lpid));
    return false;
  }
  return true;
}

}  // namespace

bool hasUnreapedChildren() {
  ErrnoKeeper keepErrno;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  bool children = result == 0 || errno != ECHILD;
  return children;
}

void removeOwnSegment() {
  ErrnoKeeper keepErrno;
  // Decided before anything goes: an attached agent detaches only once it sees the withdrawal.
  const bool leave = !kModule && shmConfig.load() != nullptr && leftForAgent();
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
      removeExtensionSegment(/*detach=*/true);
    }
  } else {
    if (config != nullptr) markWithdrawn(config);
    if (config != nullptr && leave) {
      logMessage("segment %d withdrawn and left for the agent (none attached)",
                 static_cast<int>(shmid.load()));
      hx_unlock();
      return;
    }
    ::shmctl(shmid.load(), IPC_RMID, nullptr);
    removeExtensionSegment(/*detach=*/false);
  }
  // Named after this process when the launcher handed the registration over to
  // it, else after the creator; only a file that names this segment goes.
  int32_t self = static_cast<int32_t>(::getpid());
  if (!unlinkDescriptorOf(self, shmid.load())) unlinkDescriptorOf(creatorPid.load(), shmid.load());
  hx_unlock();
}

}  // namespace vostrel
