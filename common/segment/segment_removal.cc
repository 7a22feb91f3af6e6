// segment_removal.cc -- the parent's removal of its segment at exit.
#include "common/segment/segment_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

// Whether an agent runs on this directory: the pid its lock file names (agent_lock.h) is alive.
// Read, never locked, so an agent starting now is never refused. A file without its holder
// line yet, or a pid reused since, counts as running: that only removes the segment.
bool agentRunning() {
  const int fd = ::open(agentRunningLockPath(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno != ENOENT;
  char line[64] = {};
  const ssize_t length = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  long pid = 0;
  if (length <= 4 || std::strncmp(line, "pid ", 4) != 0) return true;
  for (const char* at = line + 4; *at >= '0' && *at <= '9' && pid < INT32_MAX; ++at) {
    pid = pid * 10 + (*at - '0');
  }
  if (pid <= 0 || pid >= INT32_MAX) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// An agent meters this host (its saved totals are there) but none runs now: the withdrawn
// segment stays for it to read on its return, with its descriptor file and companions; the
// next start-up keeps a few such (registration.h). A running agent reads the final counts if it
// is attached, and did not want the segment if it is not (it refused it): removed for both.
// Other attachments do not decide it: a reaped worker's address space (and with it its
// attachment) can outlive its exit while another process still holds a reference to it.
bool leftForAgent() {
  struct shmid_ds status;
  if (::shmctl(shmid.load(), IPC_STAT, &status) != 0) return false;
  struct stat totals;
  if (::stat(agentTotalsPath(), &totals) != 0) return false;
  if (agentRunning()) return false;
  if (status.shm_nattch <= 1) return true;
  logMessage("segment %d: %d attachments at the stop (last by process %d), no agent runs",
             static_cast<int>(shmid.load()), static_cast<int>(status.shm_nattch),
             static_cast<int>(status.shm_lpid));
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
      logMessage("segment %d withdrawn and left for the agent (no agent runs)",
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
