// extension_segment.cc -- making, checking, attaching and removing the extension segment.
#include "common/segment/extension_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/base/server_model.h"
#include "common/base/variant.h"
#include "common/counting/extension_counting.h"
#include "common/layout/extension.h"
#include "common/segment/ownership.h"

namespace vostrel {
namespace {

// Shared by the create and attach paths, so one process logs at most one line whichever step fails
// first. The exchange lets just one caller see false, even when threads race.
std::atomic<bool> failureLogged{false};

// Measuring goes on without the extension: one line says why, however often it happens.
bool firstFailure() { return !failureLogged.exchange(true); }

// shmat reports failure as the address -1, not as null, so a null test would miss it.
bool attached(const void* address) { return reinterpret_cast<intptr_t>(address) != -1; }

// Several threads count in a threaded worker; the module and one-slot workers count in one.
bool countsFromSeveralThreads() { return !kModule && !oneSlotPerProcess(webServerType.load()); }

// Counting starts last, once the id and the mapped header are both in place. The release store
// makes the header fields written before it visible to a thread that loads the pointer with
// acquire.
void publish(int32_t id, ExtensionHeader* header) {
  extensionId.store(id);
  extensionHeader.store(header, std::memory_order_release);
  startExtensionCounting(countsFromSeveralThreads());
}

// The size alone does not prove the layout, so the constants this code was built with are compared
// with those the creator wrote.
bool headerFits(const ExtensionHeader& header, int32_t buckets) {
  return header.magic == kExtensionMagic && header.version == kExtensionVersion &&
         header.buckets == buckets &&
         header.histogramBounds == static_cast<int32_t>(kHistogramBuckets) &&
         header.statusClasses == kStatusClasses;
}

}  // namespace

bool createExtensionSegment(int32_t buckets) {
  ErrnoKeeper keepErrno;
  const std::size_t size = extensionSize(buckets);
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | kSharedObjectMode);
  if (id < 0) {
    if (firstFailure())
      logMessage("shmget(%zu) for the extension failed: %s; counting without it", size,
                 std::strerror(errno));
    return false;
  }
  applySegmentOwnership(id);
  void* address = ::shmat(id, nullptr, 0);
  if (!attached(address)) {
    // Logged before the removal below, because shmctl may change the errno this message reports.
    // Without that removal the System V object would outlive the process.
    if (firstFailure())
      logMessage("shmat(%d) of the extension failed: %s; counting without it", id,
                 std::strerror(errno));
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  // A new segment is zero-filled: only the header needs writing.
  auto* header = static_cast<ExtensionHeader*>(address);
  header->buckets = buckets;
  header->histogramBounds = static_cast<int32_t>(kHistogramBuckets);
  header->statusClasses = kStatusClasses;
  header->version = kExtensionVersion;
  // The magic goes in last, with release order: whoever reads it with acquire also sees the four
  // fields above.
  __atomic_store_n(&header->magic, kExtensionMagic, __ATOMIC_RELEASE);
  publish(id, header);
  return true;
}

bool attachExtensionSegment(int32_t id, int32_t buckets, const struct shmid_ds& resultSegment) {
  ErrnoKeeper keepErrno;
  struct shmid_ds status {};
  if (::shmctl(id, IPC_STAT, &status) != 0) {
    if (firstFailure())
      logMessage("shmctl(%d, IPC_STAT) of the extension failed: %s; counting without it", id,
                 std::strerror(errno));
    return false;
  }
  const struct ipc_perm& ext = status.shm_perm;
  const struct ipc_perm& result = resultSegment.shm_perm;
  // The mask keeps the permission bits only, since Linux also reports state flags in mode: 01660,
  // marked for destruction, still compares as 0660.
  if (status.shm_segsz != extensionSize(buckets) || ext.cuid != result.cuid ||
      ext.uid != result.uid || ext.gid != result.gid || (ext.mode & 0777) != (result.mode & 0777)) {
    if (firstFailure())
      logMessage("extension segment %d does not fit segment (%zu bytes); counting without it", id,
                 static_cast<std::size_t>(status.shm_segsz));
    return false;
  }
  // From here a failure only undoes this process's own attachment; the segment stays, as its
  // creator removes it.
  void* address = ::shmat(id, nullptr, 0);
  if (!attached(address)) {
    if (firstFailure())
      logMessage("shmat(%d) of the extension failed: %s; counting without it", id,
                 std::strerror(errno));
    return false;
  }
  auto* header = static_cast<ExtensionHeader*>(address);
  if (!headerFits(*header, buckets)) {
    if (firstFailure())
      logMessage("extension segment %d has another layout; counting without it", id);
    ::shmdt(address);
    return false;
  }
  publish(id, header);
  return true;
}

void removeExtensionSegment(bool detach) {
  ErrnoKeeper keepErrno;
  // Taking the id by exchange makes a second call find -1 and skip the removal.
  const int32_t id = extensionId.exchange(-1);
  extensionCounting.store(false);
  if (detach) {
    if (ExtensionHeader* header = extensionHeader.exchange(nullptr)) ::shmdt(header);
  }
  // IPC_RMID only marks the segment: existing attachments, such as those of forked workers, stay
  // usable until the last one is detached.
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
}

}  // namespace vostrel
