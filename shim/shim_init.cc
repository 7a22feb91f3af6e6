// shim_init.cc -- creating the segment in the listening process, attaching to
// it in iPlanet 6 workers, and restoring bucket units in Apache workers.
#include "shim/shim_init.h"

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/result_ops.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_info.h"
#include "common/layout/agent_files.h"
#include "common/segment/bucket_count.h"
#include "common/segment/cleanup.h"
#include "common/segment/extension_segment.h"
#include "common/segment/ipc_check.h"
#include "common/segment/ownership.h"
#include "common/segment/registration.h"
#include "common/segment/segment_create.h"
#include "common/segment/segment_setup.h"
#include "shim/descriptor_table.h"
#include "shim/http2_pool.h"
#include "shim/tls_mode.h"

namespace vostrel {

char pidFile[kPidFileSize];

namespace {

std::atomic<int32_t> initializeCalls{0};
std::atomic<int32_t> attachCalls{0};

// shmat's failure value is (void*)-1.
bool attached(const void* address) { return reinterpret_cast<intptr_t>(address) != -1; }

bool hasConfiguredEndpoint() {
  return serverIdentity.numHttpPort > 0 || serverIdentity.sslNumHttpPort > 0;
}

// The hard descriptor limit into the descriptor table; false when either
// step fails (logged).
bool createDescriptorState() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    printErrorMsg("Error in getrlimit() function\n");
    return false;
  }
  return createDescriptorTable(limit.rlim_max);
}

// WEB_SERVER_ROOT with a '/' appended, else the identified root, else "/".
void serverRoot(char* out, std::size_t size) {
  if (serverRootFromEnvironment(out, size)) return;
  if (!serverRootWithSlash(serverIdentity.rootDir, out, size)) serverRootWithSlash("", out, size);
}

// An attaching worker did not create the buckets' sets: it takes each one only
// when it fits the segment (ipc_check.h); false (logged) at the first that
// does not, and this worker then stays unmeasured. A worker forked by the
// creator of that very segment already holds the creator's ids and keeps them.
bool adoptCheckedSemaphores(int32_t id, void* address, const struct shmid_ds& segment) {
  int32_t buckets = numStructures.load();
  bool inherited = shmid.load() == id;
  for (int32_t i = 0; i < buckets && inherited; ++i) inherited = ownSemaphore(i) >= 0;
  if (inherited) return true;
  auto* records = reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize);
  for (int32_t i = 0; i < buckets; ++i) {
    int32_t semId = __atomic_load_n(&records[i].semId, __ATOMIC_RELAXED);
    char why[128];
    if (checkBucketSemaphore(semId, segment, why, sizeof why) != SemaphoreCheck::kFits) {
      logMessage("bucket %d not taken: %s", i, why);
      forgetSemaphores();
      return false;
    }
    rememberSemaphore(i, semId);
  }
  return true;
}

// The extension segment the creator named beside segment `id`: through the registration's
// descriptor file and its ".ext" companion. Without it this worker counts the result records only.
void attachNamedExtension(const char* registrationPath, int32_t id,
                          const struct shmid_ds& segment) {
  if (extensionId.load() >= 0) return;  // forked by the creator: inherited
  PreviousRegistration registration;
  int32_t extension = -1;
  if (!readRegistrationFile(registrationPath, &registration) || !registration.hasFile ||
      readExtensionFile(registration.file, id, &extension) != 1) {
    logMessage("no extension segment named beside segment %d", id);
    return;
  }
  attachExtensionSegment(extension, numStructures.load(), segment);
}

}  // namespace

void initializeVostrelShim() {
  vostrelShimEnabled.store(false);
  if (initializeCalls.fetch_add(1) + 1 > 1) {
    printErrorMsg("Http socket already assigned!\n");
    return;
  }
  if (!hasConfiguredEndpoint()) {
    printErrorMsg(" No port found for the havrix ..!");
    return;
  }
  startTlsMode(serverIdentity.sslNumHttpPort > 0);
  // Discovery is done: the owner of what we create is known from here on.
  sharedOwnership();
  installLogOwnership();
  if (!createDescriptorState()) return;

  const ServerModel model = webServerType.load();
  int32_t buckets = computeNumStructures(serverIdentity);
  if (buckets > kMaxOwnSemaphores) {
    logMessage("%d buckets asked for; %d used", buckets, kMaxOwnSemaphores);
    buckets = kMaxOwnSemaphores;
  }
  numStructures.store(buckets);
  if (!isKnownModel(model)) {
    printErrorMsg("Unknown server type --- ooops!");
    return;
  }
  if (createResultStruct(model) == 0) return;
  // Address space only: the pages of a connection's entry are touched when it turns HTTP/2.
  reserveHttp2Pool();

  if (!setUpSegment(buckets)) return;
  creatorPid.store(static_cast<int32_t>(::getpid()));
  trackForks();
  vostrelShimEnabled.store(true);

  char root[kRegistrationPathSize];
  serverRoot(root, sizeof root);
  if (serverIdentity.serverPidFile[0] != '\0') {
    std::snprintf(pidFile, sizeof pidFile, "%s",
                  serverIdentity.serverPidFile);  // the configuration's PidFile
  } else if (std::strlen(root) + std::strlen(files::kPidFileRelative) < sizeof pidFile) {
    std::strcpy(pidFile, root);
    std::strcat(pidFile, files::kPidFileRelative);
  }
  registerSegment(serverIdentity, root, static_cast<int32_t>(::getpid()), shmid.load(), buckets,
                  model);
  char descriptorPath[kRegistrationPathSize];
  if (descriptorPathFor(static_cast<int32_t>(::getpid()), descriptorPath, sizeof descriptorPath)) {
    writeTlsModeFile(descriptorPath, shmid.load());
  }
}

void initIplanetSharedMemInfo() {
  if (attachCalls.fetch_add(1) + 1 > 1) return;
  vostrelShimEnabled.store(false);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    printErrorMsg("Error in getrlimit() function\n");
    return;
  }
  if (!hasConfiguredEndpoint()) {
    printErrorMsg(" No port found for the havrix ..!");
    return;
  }
  if (!createDescriptorTable(limit.rlim_max)) return;
  if (!workersAttach(webServerType.load())) {
    // Never end the server's process: stay unmeasured instead.
    printErrorMsg("Unknown server type --- ooops!");
    return;
  }
  int32_t buckets = computeNumStructures(serverIdentity);
  numStructures.store(buckets > kMaxOwnSemaphores ? kMaxOwnSemaphores : buckets);
  if (createResultStruct(ServerModel::kAttachingWorkers) == 0) return;

  char root[kRegistrationPathSize];
  char path[kRegistrationPathSize];
  serverRoot(root, sizeof root);
  if (!registrationPathFor(serverIdentity, root, path, sizeof path)) return;
  int32_t id = -1;
  int found = readRegisteredShmid(path, &id);
  if (found < 0) {
    logMessage("%s file not Exist for shared mem check", path);
    return;
  }
  if (found == 0) {
    logMessage("%s names no segment (no Shmid= line)", path);
    return;
  }
  // A segment smaller than the buckets this worker will use would crash it.
  struct shmid_ds status;
  if (::shmctl(id, IPC_STAT, &status) != 0) {
    logMessage("shmctl(%d, IPC_STAT) failed: errno %d", id, errno);
    return;
  }
  if (status.shm_segsz < segmentSize(numStructures)) {
    logMessage("segment %d has %zu bytes, fewer than %zu", id,
               static_cast<std::size_t>(status.shm_segsz), segmentSize(numStructures));
    return;
  }
  void* address = ::shmat(id, nullptr, 0);
  if (!attached(address)) {
    vostrelShimEnabled.store(false);
    printErrorMsg("Shared memory pointer is NULL in monitor thread!");
    return;
  }
  if (!adoptCheckedSemaphores(id, address, status)) {
    ::shmdt(address);
    return;
  }
  publishSegment(id, address);
  attachNamedExtension(path, id, status);
  vostrelShimEnabled.store(true);
}

void unlockSemaphores() {
  if (shmPtr.load() == nullptr) return;
  int32_t count = numStructures.load();
  for (int32_t i = 0; i < count; ++i) {
    if (restoreBucketUnit(ownSemaphore(i)) >= 0) continue;
    printErrorMsg("cannot unlock the semaphores ");
    ::shmctl(shmid.load(), IPC_RMID, nullptr);
    removeExtensionSegment(/*detach=*/false);
    cleanup();
    return;
  }
}

}  // namespace vostrel
