// segment.cc -- attaching segments, publishing the block, consuming buckets.
#include "agent/reading/segment.h"

#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "agent/files/access_check.h"
#include "common/segment/ipc_check.h"

namespace vostrel::agent {
namespace {

// The byte ranges of the block that the agent writes: everything but
// configVersion (bytes 8..11) and parentPid (the last word).
constexpr std::size_t kHeadEnd = offsetof(ConfigInfo, configVersion);
constexpr std::size_t kBodyStart = offsetof(ConfigInfo, numSiteCategories);
constexpr std::size_t kBodyEnd = offsetof(ConfigInfo, parentPid);

bool processRuns(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Gone, or ended and not yet reaped by its parent (a launcher's parent may be slow to wait).
bool processEnded(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'Z';
}

// The effective uid of a process, from its status (readable by every user); nullopt when gone.
std::optional<uid_t> processUid(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

// Whether a process has segment `shmid` attached, as its maps say (a System V segment shows
// its id as the inode); nullopt when this user may not read them (another user's process, for
// an agent that is not root).
std::optional<bool> hasAttached(int pid, int shmid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return std::nullopt;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/SYSV") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    long inode = -1;
    if (fields >> range >> perms >> offset >> device >> inode && inode == shmid) return true;
  }
  return false;
}

// A daemonizing server's launcher created the segment and handed the registration to the
// process that stays: the creator is gone, the named process runs and holds the segment
// (inherited from the launcher it descends from), and the file was written by the segment's own
// users (a member of the agent's group cannot make a file of that owner, nor name a process
// that never had the segment, such as pid 1). An agent that is not root may not read another
// user's maps: it asks the process to run as the segment's creator or owner instead (a server
// that drops its privileges runs as the owner).
bool handedOver(const Descriptor& descriptor, const SegmentStatus& status) {
  bool creatorGone = processEnded(status.creatorPid);
  bool ownersFile =
      descriptor.ownerUid == status.creatorUid || descriptor.ownerUid == status.ownerUid;
  if (!creatorGone || !processRuns(descriptor.pid) || !ownersFile) return false;
  if (auto attached = hasAttached(descriptor.pid, descriptor.shmid)) return *attached;
  if (geteuid() == 0) return false;  // root reads every maps it may trust
  const auto uid = processUid(descriptor.pid);
  return uid && (*uid == status.creatorUid || *uid == status.ownerUid);
}

// A run that stopped while no agent was attached left its withdrawn segment for the agent (the
// creator's process handed it to another that has ended since): nobody is attached, the process
// the file names has ended, and the file is the segment's users'. Checked once attached: the
// segment carries the withdrawal mark.
bool leftForAgent(const Descriptor& descriptor, const SegmentStatus& status) {
  bool ownersFile =
      descriptor.ownerUid == status.creatorUid || descriptor.ownerUid == status.ownerUid;
  return status.attachments == 0 && ownersFile && processEnded(descriptor.pid);
}

}  // namespace

bool SegmentMakers::allows(uid_t uid) const {
  if (uid == 0 || uid == geteuid()) return true;
  return std::find(serverUsers.begin(), serverUsers.end(), uid) != serverUsers.end();
}

std::string SegmentMakers::names() const {
  std::string text = "root";
  if (geteuid() != 0) text += ", " + userName(geteuid());
  for (uid_t uid : serverUsers) {
    if (uid != 0 && uid != geteuid()) text += ", " + userName(uid);
  }
  return text;
}

SegmentMakers defaultSegmentMakers() {
  SegmentMakers makers;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwnam_r("www-data", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    makers.serverUsers.push_back(found->pw_uid);
  }
  return makers;
}

SegmentStatus statSegment(int shmid) {
  SegmentStatus status;
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return status;
  status.exists = true;
  status.removed = (ds.shm_perm.mode & SHM_DEST) != 0;
  status.attachments = ds.shm_nattch;
  status.size = ds.shm_segsz;
  status.creatorPid = ds.shm_cpid;
  status.creatorUid = ds.shm_perm.cuid;
  status.ownerUid = ds.shm_perm.uid;
  return status;
}

std::unique_ptr<Segment> Segment::attach(const Descriptor& descriptor, bool readOnly,
                                         std::string* why, const SegmentMakers& makers) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<Segment> {
    if (why) *why = reason;
    return nullptr;
  };
  SegmentStatus status = statSegment(descriptor.shmid);
  if (!status.exists)
    return fail("segment " + std::to_string(descriptor.shmid) + " does not exist");
  if (status.removed)
    return fail("segment " + std::to_string(descriptor.shmid) + " is being removed");
  if (status.size != segmentSize(descriptor.structures)) {
    return fail("segment " + std::to_string(descriptor.shmid) + " has " +
                std::to_string(status.size) + " bytes, not the " +
                std::to_string(segmentSize(descriptor.structures)) + " of " +
                std::to_string(descriptor.structures) + " buckets");
  }
  // Checked before anything else of it is believed: a member of the agent's group makes
  // segments of any size and descriptor files of any text.
  if (!makers.allows(status.creatorUid)) {
    return fail("segment " + std::to_string(descriptor.shmid) + " was created by user " +
                userName(status.creatorUid) + ", none of the servers' users (" + makers.names() +
                ")");
  }
  // The directory lets every member of the group replace a file: a real server's descriptor
  // rewritten by another is not that server's word.
  if (descriptor.ownerUid != static_cast<uid_t>(-1) && descriptor.ownerUid != 0 &&
      descriptor.ownerUid != status.creatorUid && descriptor.ownerUid != status.ownerUid) {
    return fail(descriptor.path + " was written by user " + userName(descriptor.ownerUid) +
                ", not by root or the user of segment " + std::to_string(descriptor.shmid) + " (" +
                userName(status.ownerUid) + ")");
  }
  // A descriptor file names its creator, or the process its creator handed the
  // server to; a segment made by anyone else is not the one it announces.
  const bool own = status.creatorPid == descriptor.pid || handedOver(descriptor, status);
  const bool left = !own && leftForAgent(descriptor, status);
  if (!own && !left) {
    return fail("segment " + std::to_string(descriptor.shmid) + " was created by pid " +
                std::to_string(status.creatorPid) + ", not by " + std::to_string(descriptor.pid));
  }
  void* base = shmat(descriptor.shmid, nullptr, readOnly ? SHM_RDONLY : 0);
  if (base ==
      reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
    return fail("shmat(" + std::to_string(descriptor.shmid) + ") failed: " + std::strerror(errno));
  }
  struct shmid_ds ds {};
  if (shmctl(descriptor.shmid, IPC_STAT, &ds) != 0) {
    shmdt(base);
    return fail("shmctl(" + std::to_string(descriptor.shmid) +
                ", IPC_STAT) failed: " + std::strerror(errno));
  }
  auto segment = std::unique_ptr<Segment>(
      new Segment(descriptor.shmid, descriptor.structures, base, readOnly, ds));
  if (left && segment->configVersion() != kWithdrawnVersion &&
      segment->configVersion() != kConsumedVersion) {
    return fail("segment " + std::to_string(descriptor.shmid) + " was created by pid " +
                std::to_string(status.creatorPid) + ", not by " + std::to_string(descriptor.pid));
  }
  return segment;
}

bool Segment::markConsumed() {
  if (readOnly_) return false;
  auto* config = reinterpret_cast<ConfigInfo*>(base_);
  int32_t expected = kWithdrawnVersion;
  return std::atomic_ref<int32_t>(config->configVersion)
      .compare_exchange_strong(expected, kConsumedVersion, std::memory_order_acq_rel);
}

Segment::~Segment() { shmdt(base_); }

ResultStruct& Segment::bucket(int i) const {
  return reinterpret_cast<ResultStruct*>(static_cast<char*>(base_) + kConfigInfoSize)[i];
}

int32_t Segment::configVersion() const {
  auto* config = reinterpret_cast<ConfigInfo*>(base_);
  return std::atomic_ref<int32_t>(config->configVersion).load(std::memory_order_acquire);
}

bool Segment::carries(const ConfigInfo& block) const {
  if (configVersion() < 1) return false;
  const auto* shared = static_cast<const char*>(base_);
  const auto* own = reinterpret_cast<const char*>(&block);
  return std::memcmp(shared, own, kHeadEnd) == 0 &&
         std::memcmp(shared + kBodyStart, own + kBodyStart, kBodyEnd - kBodyStart) == 0;
}

Segment::Publish Segment::publish(const ConfigInfo& block) {
  if (readOnly_) return Publish::kReadOnly;
  auto* config = reinterpret_cast<ConfigInfo*>(base_);
  std::atomic_ref<int32_t> version(config->configVersion);
  int32_t seen = version.load(std::memory_order_acquire);
  if (seen == kWithdrawnVersion) return Publish::kWithdrawn;
  auto* shared = static_cast<char*>(base_);
  const auto* own = reinterpret_cast<const char*>(&block);
  std::memcpy(shared, own, kHeadEnd);
  std::memcpy(shared + kBodyStart, own + kBodyStart, kBodyEnd - kBodyStart);
  for (;;) {
    if (seen == kWithdrawnVersion) return Publish::kWithdrawn;
    // max(seen, 0) + 1, wrapping to 1: never negative, so never the
    // withdrawal mark, and a version forced to the top does not overflow.
    int32_t next = seen < 0 || seen == INT32_MAX ? 1 : seen + 1;
    if (version.compare_exchange_weak(seen, next, std::memory_order_release,
                                      std::memory_order_acquire)) {
      return Publish::kPublished;
    }
  }
}

void readWithdrawnBucket(const Segment& segment, int index, BucketReading& out) {
  out = BucketReading{};
  const ResultStruct& bucket = segment.bucket(index);
  if (__atomic_load_n(&bucket.globalUpdated, __ATOMIC_ACQUIRE) == 1) {
    out.global = true;
    out.data.globalCounters = bucket.globalCounters;
  }
  if (__atomic_load_n(&bucket.siteUpdated, __ATOMIC_ACQUIRE) == 1) {
    out.site = true;
    std::memcpy(out.data.siteCounters, bucket.siteCounters, sizeof bucket.siteCounters);
  }
  if (__atomic_load_n(&bucket.categoryUpdated, __ATOMIC_ACQUIRE) == 1) {
    out.category = true;
    std::memcpy(out.data.categoryCounters, bucket.categoryCounters, sizeof bucket.categoryCounters);
  }
  out.data.semId = bucket.semId;
  if (ExtensionSegment* extension = segment.extension()) {
    out.extension = std::make_unique<ExtensionBucket>(extension->bucket(index));
    out.bytes = std::make_unique<ExtensionBytesBucket>(extension->bytes(index));
  }
}

Take readBucket(Segment& segment, int index, int timeoutMs, bool consume, BucketReading& out,
                std::string* why) {
  out = BucketReading{};
  ResultStruct& bucket = segment.bucket(index);
  const int semId = std::atomic_ref<int32_t>(bucket.semId).load(std::memory_order_relaxed);
  char reason[128] = "";
  switch (checkBucketSemaphore(semId, segment.status(), reason, sizeof reason)) {
    case SemaphoreCheck::kFits:
      break;
    case SemaphoreCheck::kGone: {
      // Gone with its segment (a removal), or a word naming no set at all.
      SegmentStatus status = statSegment(segment.shmid());
      if (!status.exists || status.removed) return Take::kGone;
      if (why) *why = reason;
      return Take::kForeign;
    }
    case SemaphoreCheck::kForeign:
      if (why) *why = reason;
      return Take::kForeign;
  }
  // No wait at all: a try, never a sleep however short.
  struct sembuf take {
    0, -1, static_cast<short>(SEM_UNDO | (timeoutMs <= 0 ? IPC_NOWAIT : 0))
  };
  struct timespec wait {
    timeoutMs / 1000, (timeoutMs % 1000) * 1000000L
  };
  while (semtimedop(semId, &take, 1, &wait) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Take::kBusy;
    return Take::kGone;  // EIDRM, EINVAL: removed; EACCES: not ours to take
  }
  if (bucket.globalUpdated == 1) {
    out.global = true;
    out.data.globalCounters = bucket.globalCounters;
  }
  if (bucket.siteUpdated == 1) {
    out.site = true;
    std::memcpy(out.data.siteCounters, bucket.siteCounters, sizeof bucket.siteCounters);
  }
  if (bucket.categoryUpdated == 1) {
    out.category = true;
    std::memcpy(out.data.categoryCounters, bucket.categoryCounters, sizeof bucket.categoryCounters);
  }
  ExtensionSegment* extension = segment.extension();
  if (extension) {
    out.extension = std::make_unique<ExtensionBucket>(extension->bucket(index));
    out.bytes = std::make_unique<ExtensionBytesBucket>(extension->bytes(index));
  }
  if (consume && !segment.readOnly()) {
    if (extension) {
      zeroExtensionCounts(extension->bucket(index));
      std::memset(&extension->bytes(index), 0, sizeof(ExtensionBytesBucket));
    }
    // Zeroing what was read, besides clearing the flag, keeps a flush that
    // adds without clearing first (a worker's exit flush) from bringing the
    // consumed counts back.
    if (out.global) {
      std::memset(&bucket.globalCounters, 0, sizeof bucket.globalCounters);
      bucket.globalUpdated = 0;
    }
    if (out.site) {
      std::memset(bucket.siteCounters, 0, sizeof bucket.siteCounters);
      bucket.siteUpdated = 0;
    }
    if (out.category) {
      std::memset(bucket.categoryCounters, 0, sizeof bucket.categoryCounters);
      bucket.categoryUpdated = 0;
    }
  }
  struct sembuf give {
    0, 1, SEM_UNDO
  };
  while (semop(semId, &give, 1) != 0 && errno == EINTR) {
  }
  out.data.semId = semId;
  return Take::kTaken;
}

}  // namespace vostrel::agent
