// process_state.cc -- definitions of the process-wide values.
#include "common/base/process_state.h"

#include <pthread.h>
#include <unistd.h>

namespace vostrel {

std::atomic<bool> vostrelShimEnabled{false};
// Read by every hook: a plain word, as the int it replaces was.
static_assert(std::atomic<ServerModel>::is_always_lock_free);
std::atomic<ServerModel> webServerType{ServerModel::kOneSlotWorkers};
// Constant-initialised: the shim's start-up must not depend on a static constructor.
constinit ServerIdentity serverIdentity{};
std::atomic<int32_t> parentPid{0};
std::atomic<int32_t> listenPid{0};
std::atomic<int32_t> currentPid{0};
std::atomic<int32_t> bucketNumber{0};
std::atomic<int32_t> numStructures{0};
std::atomic<int32_t> shmid{-1};
std::atomic<ConfigInfo*> shmConfig{nullptr};
std::atomic<ResultStruct*> shmPtr{nullptr};
std::atomic<int32_t> extensionId{-1};
std::atomic<ExtensionHeader*> extensionHeader{nullptr};
std::atomic<int32_t> requestInterval{5};
std::atomic<int32_t> currentRequestCount{0};
std::atomic<uint32_t> ownSemaphorePlusOne[kMaxOwnSemaphores]{};
std::atomic<int32_t> creatorPid{0};
std::atomic<int32_t> forkParentPid{0};
std::atomic<int32_t> forksMade{0};

namespace {

// Set in the forking process just before fork(), so the child inherits its
// parent's pid in memory even when the parent exits at once (daemonizing):
// asking getppid() in the child could already answer 1.
std::atomic<int32_t> forkingPid{0};
pthread_once_t forkTracking = PTHREAD_ONCE_INIT;

void beforeFork() { forkingPid.store(static_cast<int32_t>(::getpid())); }
void inParent() { forksMade.fetch_add(1, std::memory_order_relaxed); }
void inChild() {
  forkParentPid.store(forkingPid.load());
  forksMade.store(0, std::memory_order_relaxed);
}
void registerForkTracking() { pthread_atfork(&beforeFork, &inParent, &inChild); }

}  // namespace

bool rememberSemaphore(int32_t bucket, int32_t id) {
  if (bucket < 0 || bucket >= kMaxOwnSemaphores) return false;
  ownSemaphorePlusOne[bucket].store(id < 0 ? 0U : static_cast<uint32_t>(id) + 1U,
                                    std::memory_order_relaxed);
  return true;
}

void forgetSemaphores() {
  for (auto& id : ownSemaphorePlusOne) id.store(0U, std::memory_order_relaxed);
}

void trackForks() { pthread_once(&forkTracking, &registerForkTracking); }

}  // namespace vostrel
