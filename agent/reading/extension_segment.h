// extension_segment.h -- a server's extension segment (extension.h) as the agent attaches it:
// only when it is sound beside the server's result segment, since the agent's group can write
// both the companion that names it and the segment itself.
#pragma once

#include <sys/shm.h>

#include <memory>
#include <string>

#include "agent/identity/descriptor.h"
#include "common/layout/extension.h"

namespace vostrel::agent {

// What an extension segment is checked against: its server's result segment (segment.h).
struct ResultSegmentFacts {
  int shmid = -1;
  int buckets = 0;
  bool readOnly = true;
  struct ipc_perm perm {};  // its creator, owner, group and mode at attach time
  pid_t creatorPid = 0;     // the process that made it (the same makes its extension)
};

class ExtensionSegment {
 public:
  // Attaches the extension segment the descriptor's ".ext" companion names, after checking that
  // the companion speaks for `result`, that the segment is `result`'s size for its buckets, was
  // made by the process that made `result`, has its creator, owner, group and mode, is not
  // writable by others and carries our header (magic, version, buckets, bounds, classes). nullptr
  // with `why` set otherwise; the server is then metered from its result records alone.
  static std::unique_ptr<ExtensionSegment> attach(const Descriptor& descriptor,
                                                  const ResultSegmentFacts& result,
                                                  std::string* why);
  ~ExtensionSegment();
  ExtensionSegment(const ExtensionSegment&) = delete;
  ExtensionSegment& operator=(const ExtensionSegment&) = delete;

  int shmid() const { return shmid_; }
  ExtensionBucket& bucket(int i) const {
    return *extensionBucket(static_cast<ExtensionHeader*>(base_), i);
  }
  // Bucket i's byte totals (the header was checked to have the result segment's buckets).
  ExtensionBytesBucket& bytes(int i) const {
    auto* header = static_cast<ExtensionHeader*>(base_);
    return *extensionBytes(header, header->buckets, i);
  }

 private:
  ExtensionSegment(int shmid, void* base) : shmid_(shmid), base_(base) {}
  int shmid_;
  void* base_;
};

// Zeroes the counts of every block of an extension bucket (responses, durations, HTTP/2 requests),
// keeping the levels: those belong to the process that owns the bucket.
void zeroExtensionCounts(ExtensionBucket& bucket);

}  // namespace vostrel::agent
