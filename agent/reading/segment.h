// segment.h -- one measured server's shared segment as the agent sees it:
// attaching, the configuration block, publishing, and consuming the buckets
// under their semaphores.
//
// Thread-safety: a Segment is used by one thread at a time. Between
// processes, every read-modify-write of a bucket happens while holding the
// bucket's semaphore, as the measuring processes do.
#pragma once

#include <sys/shm.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/identity/descriptor.h"
#include "agent/reading/extension_segment.h"
#include "common/layout/records.h"

namespace vostrel::agent {

// What the system says about a segment without attaching it.
struct SegmentStatus {
  bool exists = false;   // IPC_STAT succeeded
  bool removed = false;  // marked for removal (IPC_RMID while attached)
  unsigned long attachments = 0;
  std::size_t size = 0;
  int creatorPid = 0;
  uid_t creatorUid = static_cast<uid_t>(-1);
  uid_t ownerUid = static_cast<uid_t>(-1);
};
SegmentStatus statSegment(int shmid);

// The users whose segments the agent takes: root, the agent's own user and the servers' users
// (a server started as root makes its segment as root; one started as its user, as that user).
// Anyone else in the agent's group could announce a segment of its own under a real server's
// endpoints.
struct SegmentMakers {
  std::vector<uid_t> serverUsers;
  bool allows(uid_t uid) const;
  // "root, vostrel, www-data": who `allows` takes.
  std::string names() const;
};

// The servers' user of Debian's apache2, nginx and lighttpd packages (www-data) when this host
// has that account; none otherwise.
SegmentMakers defaultSegmentMakers();

class Segment {
 public:
  // Attaches the segment a descriptor names, after checking that it exists,
  // is not being removed, has exactly the size of its "Structures=" buckets,
  // was created by the descriptor's process (or handed to it, or left withdrawn for the
  // agent by a run that ended with nobody attached) and by one of `makers`, and that the
  // descriptor file was written by root or the segment's creator or owner. nullptr with `why`
  // set otherwise.
  static std::unique_ptr<Segment> attach(const Descriptor& descriptor, bool readOnly,
                                         std::string* why,
                                         const SegmentMakers& makers = defaultSegmentMakers());
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  int shmid() const { return shmid_; }
  int buckets() const { return buckets_; }
  bool readOnly() const { return readOnly_; }
  const ConfigInfo& config() const { return *reinterpret_cast<const ConfigInfo*>(base_); }
  ResultStruct& bucket(int i) const;
  // The segment's IPC_STAT at attach time.
  const struct shmid_ds& status() const { return status_; }
  // What its extension segment is checked against (extension_segment.h).
  ResultSegmentFacts facts() const {
    return {shmid_, buckets_, readOnly_, status_.shm_perm, status_.shm_cpid};
  }

  // The server's extension segment, consumed with each bucket under the same semaphore; null
  // while there is none (or it was refused). Detached with this segment.
  ExtensionSegment* extension() const { return extension_.get(); }
  void setExtension(std::unique_ptr<ExtensionSegment> extension) {
    extension_ = std::move(extension);
  }

  // configVersion with an acquire load (−2: the segment is being withdrawn; −3: withdrawn
  // and its final counts taken by an agent).
  int32_t configVersion() const;

  // Replaces the withdrawal mark with kConsumedVersion (a compare-and-swap): the final counts of
  // a withdrawn segment left for the agent are taken once. False when the segment carries no
  // withdrawal mark (or is attached read-only).
  bool markConsumed();

  // True when the block carries `block`'s sites, aliases, categories and
  // flush interval under a published version (1 or more).
  bool carries(const ConfigInfo& block) const;

  enum class Publish { kPublished, kWithdrawn, kReadOnly };
  // Writes the block's fields (never configVersion or parentPid), then raises
  // configVersion above the segment's own with a release compare-and-swap, so
  // that a process copies the block only once it is complete and a withdrawal
  // mark written meanwhile is never overwritten.
  Publish publish(const ConfigInfo& block);

 private:
  Segment(int shmid, int buckets, void* base, bool readOnly, const struct shmid_ds& status)
      : shmid_(shmid), buckets_(buckets), base_(base), readOnly_(readOnly), status_(status) {}
  int shmid_;
  int buckets_;
  void* base_;
  bool readOnly_;
  struct shmid_ds status_;  // as attached: what a bucket's semaphore must match
  std::unique_ptr<ExtensionSegment> extension_;
};

// One bucket's blocks as read: a flag says whether that part held counts that
// nobody had consumed; `data` holds the counts of the flagged parts (the
// other parts are zero).
struct BucketReading {
  bool global = false;
  bool site = false;
  bool category = false;
  ResultStruct data{};
  // The extension bucket's counts and levels as read (its counts consumed with the result
  // bucket's); null without an extension segment.
  std::unique_ptr<ExtensionBucket> extension;
  // Its byte totals as read (consumed with the rest); null without an extension segment.
  std::unique_ptr<ExtensionBytesBucket> bytes;
};

enum class Take { kTaken, kBusy, kGone, kForeign };

// The flagged blocks of a withdrawn segment's bucket, read without its
// semaphore (removed with the server) and without consuming: the last
// reading, after which the segment is detached. The extension bucket likewise.
void readWithdrawnBucket(const Segment& segment, int index, BucketReading& out);

// Takes the bucket's semaphore (SEM_UNDO) waiting at most `timeoutMs` (0: only tries), copies
// the flagged parts and, when `consume` is set, zeroes them and sets their
// flags to 0 before giving the semaphore back; the extension bucket, when the
// segment has one, is copied whole and its counts zeroed in the same hold. kBusy: the wait ran out
// and nothing was read; kGone: the semaphore no longer exists (the segment is being removed),
// nothing was read. kForeign: the bucket's semId names a set that does not fit the segment, or none
// at all while the segment stays (ipc_check.h; anyone in the agent's group can write that word),
// nothing was taken or read, and `why` (when not null) says what did not fit.
Take readBucket(Segment& segment, int index, int timeoutMs, bool consume, BucketReading& out,
                std::string* why = nullptr);

}  // namespace vostrel::agent
