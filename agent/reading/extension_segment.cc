// extension_segment.cc -- checking and attaching a server's extension segment.
#include "agent/reading/extension_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vostrel::agent {
namespace {

std::string headerProblem(const ExtensionHeader& header, int buckets) {
  auto mismatch = [](const char* what, long long found, long long wanted) {
    return std::string("its header has ") + what + " " + std::to_string(found) + ", not " +
           std::to_string(wanted);
  };
  if (header.magic != kExtensionMagic) return mismatch("magic", header.magic, kExtensionMagic);
  if (header.version != kExtensionVersion) {
    return mismatch("version", header.version, kExtensionVersion);
  }
  if (header.buckets != buckets) return mismatch("buckets", header.buckets, buckets);
  if (header.histogramBounds != static_cast<int32_t>(kHistogramBuckets)) {
    return mismatch("histogram bounds", header.histogramBounds, kHistogramBuckets);
  }
  if (header.statusClasses != kStatusClasses) {
    return mismatch("status classes", header.statusClasses, kStatusClasses);
  }
  return {};
}

}  // namespace

std::unique_ptr<ExtensionSegment> ExtensionSegment::attach(const Descriptor& descriptor,
                                                           const ResultSegmentFacts& result,
                                                           std::string* why) {
  const std::string name = "extension segment " + std::to_string(descriptor.extension);
  auto fail = [&](const std::string& reason) -> std::unique_ptr<ExtensionSegment> {
    if (why) *why = name + " refused: " + reason;
    return nullptr;
  };
  if (descriptor.extension < 0) return fail("none named");
  if (descriptor.extensionFor != result.shmid) {
    return fail("its companion names segment " + std::to_string(descriptor.extensionFor) +
                ", not " + std::to_string(result.shmid));
  }
  if (descriptor.extension == result.shmid) return fail("it is the result segment itself");
  struct shmid_ds ds {};
  if (shmctl(descriptor.extension, IPC_STAT, &ds) != 0) {
    return fail(std::string("IPC_STAT failed: ") + std::strerror(errno));
  }
  if (ds.shm_perm.mode & SHM_DEST) return fail("it is being removed");
  const std::size_t size = extensionSize(result.buckets);
  if (ds.shm_segsz != size) {
    return fail("it has " + std::to_string(ds.shm_segsz) + " bytes, not the " +
                std::to_string(size) + " of " + std::to_string(result.buckets) + " buckets");
  }
  const struct ipc_perm& own = result.perm;
  if (ds.shm_perm.cuid != own.cuid || ds.shm_perm.uid != own.uid) {
    return fail("its creator/owner " + std::to_string(ds.shm_perm.cuid) + "/" +
                std::to_string(ds.shm_perm.uid) + " is not the result segment's " +
                std::to_string(own.cuid) + "/" + std::to_string(own.uid));
  }
  if (ds.shm_perm.mode & S_IWOTH) return fail("others may write it");
  // The server makes both in one process, with one group and mode: a segment of the same user
  // made by another process is another server's (the companion can be written by anyone in the
  // agent's group), and one of another group or mode was not made for this one.
  if (ds.shm_cpid != result.creatorPid) {
    return fail("it was made by pid " + std::to_string(ds.shm_cpid) +
                ", not by the result segment's maker " + std::to_string(result.creatorPid));
  }
  if (ds.shm_perm.gid != own.gid) {
    return fail("its group " + std::to_string(ds.shm_perm.gid) + " is not the result segment's " +
                std::to_string(own.gid));
  }
  if ((ds.shm_perm.mode & 0777) != (own.mode & 0777)) {
    char modes[64];
    std::snprintf(modes, sizeof modes, "its mode %03o is not the result segment's %03o",
                  ds.shm_perm.mode & 0777, own.mode & 0777);
    return fail(modes);
  }
  void* base = shmat(descriptor.extension, nullptr, result.readOnly ? SHM_RDONLY : 0);
  if (base ==
      reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
    return fail(std::string("shmat failed: ") + std::strerror(errno));
  }
  if (std::string problem =
          headerProblem(*static_cast<const ExtensionHeader*>(base), result.buckets);
      !problem.empty()) {
    shmdt(base);
    return fail(problem);
  }
  return std::unique_ptr<ExtensionSegment>(new ExtensionSegment(descriptor.extension, base));
}

ExtensionSegment::~ExtensionSegment() { shmdt(base_); }

void zeroExtensionCounts(ExtensionBucket& bucket) {
  auto zero = [](ExtensionBlock& block) {
    std::memset(block.responses, 0, sizeof block.responses);
    std::memset(&block.duration, 0, sizeof block.duration);
    block.http2Requests = 0;
  };
  zero(bucket.global);
  for (auto& site : bucket.sites) zero(site);
  for (auto& site : bucket.categories) {
    for (auto& category : site) zero(category);
  }
}

}  // namespace vostrel::agent
