// cleanup.cc -- the exit work of a measuring process: removal in the parent,
// an exit flush in a worker.
#include "common/segment/cleanup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/counting/exit_flush.h"
#include "common/layout/errno_keeper.h"
#include "common/layout/process_state.h"
#include "common/layout/variant.h"
#include "common/segment/adapter_log.h"
#include "common/segment/segment_removal.h"

namespace vostrel {
namespace {

// The process that ran the clean-up; a second run in it (an attaching iPlanet 6
// worker registers it twice) finds nothing to do.
std::atomic<int32_t> cleanedPid{0};

// Apache: whether this process is the server's parent, from what it
// knows itself (the shared parentPid word is anyone's in the agent's group).
// That is the creator of the segment, or the child it forked when it
// daemonized: a child of the creator is the parent once the creator is no
// longer its parent (it exited and the child was reparented); a worker of a
// creator that stays has the creator as its parent.
bool isServerParent(int32_t self) {
  int32_t creator = creatorPid.load();
  if (creator <= 0) return false;
  if (self == creator) return true;
  return forkParentPid.load() == creator && static_cast<int32_t>(::getppid()) != creator;
}

// A process that forked the running server and is now exiting (daemonizing)
// must leave the segment to it.
void removeUnlessDaemonizing() {
  if (hasUnreapedChildren()) return;
  removeOwnSegment();
}

void cleanupOnce(int32_t self) {
  const ServerModel model = webServerType.load();
  if (!isKnownModel(model) || (kModule && workersAttach(model))) return;
  // What this process measured itself, whether or not it learned its parent;
  // a process that both serves and removes (one-process servers) flushes
  // first, so the agent's last reading of the withdrawn segment has it all.
  exitFlush();
  const bool parent = parentFromPidFile(model) ? isServerParent(self) : parentPid.load() == self;
  if (parent) removeUnlessDaemonizing();
}

}  // namespace

void cleanup() {
  if (vostrelShimEnabled.load() == 0) return;
  ErrnoKeeper keepErrno;
  int32_t self = static_cast<int32_t>(::getpid());
  if (cleanedPid.exchange(self) != self) cleanupOnce(self);
}

}  // namespace vostrel
