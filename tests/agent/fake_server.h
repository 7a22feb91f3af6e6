// fake_server.h -- a stand-in for a measured server in the agent's tests: a
// forked child creates the segment and its semaphores and writes the
// descriptor file exactly as the servers' start-up does, then stays attached
// until told to stop (leave everything behind) or to withdraw (the
// servers' removal: semaphores, mark -2, segment, descriptor file). The test
// flushes counts into the buckets the way the servers' flushes do.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/layout/extension.h"
#include "common/layout/records.h"

namespace vostrel::testing {

// The extension segment a fake server makes beside its result segment, and its ".ext"
// companion; the defaults are what a sound server makes, each field a way to be unsound.
struct FakeExtension {
  std::size_t size = 0;  // 0: extensionSize(buckets)
  int mode = 0660;
  uid_t owner = static_cast<uid_t>(-1);  // IPC_SET after creation (-1: the creator's own)
  gid_t group = static_cast<gid_t>(-1);  // IPC_SET after creation (-1: the result segment's)
  bool byAnotherProcess = false;         // made by a child of the server, not by the server
  uint32_t magic = kExtensionMagic;
  uint32_t version = kExtensionVersion;
  int32_t buckets = -1;  // -1: the result segment's
  int32_t histogramBounds = static_cast<int32_t>(kHistogramBuckets);
  int32_t statusClasses = kStatusClasses;
  int companionShmid = -1;  // the Shmid= of the companion; -1: the result segment's
  bool companion = true;    // write "<descriptor>.ext"
};

class FakeServer {
 public:
  // `group`: given to the segment, the semaphores and the descriptor file,
  // as servers do with VOSTREL_GROUP (-1: the creator's own).
  // `extension`: also make an extension segment so (null: none, as older servers).
  FakeServer(const std::string& agentDir, int buckets, const std::string& listen = "*:8080",
             gid_t group = static_cast<gid_t>(-1), const FakeExtension* extension = nullptr);
  ~FakeServer();  // withdraws, and removes every IPC object left
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  pid_t pid() const { return pid_; }
  int shmid() const { return shmid_; }
  int buckets() const { return buckets_; }
  std::string descriptorPath() const;

  // A flush into bucket `b`: under the bucket's semaphore, each part whose
  // flag is set in `counts` is added (clearing the bucket's part first when
  // its flag is 0, unless `clearConsumed` is false, as the exit flush does)
  // and its bucket flag set to 1.
  void flush(int b, const ResultStruct& counts, bool clearConsumed = true);

  // Adds `add`'s counts into extension bucket `b` and sets its levels to `add`'s, under the
  // bucket's semaphore, as a process's flush does; words are written as given (hostile too).
  void flushExtension(int b, const ExtensionBucket& add);
  ExtensionBucket extensionBucket(int b) const;  // a copy
  // Adds `add` into extension bucket `b`'s byte totals under the bucket's semaphore.
  void flushBytes(int b, const ExtensionBytesBucket& add);
  ExtensionBytesBucket extensionBytes(int b) const;  // a copy
  int extensionShmid() const { return extensionShmid_; }

  ConfigInfo config() const;  // a copy of the segment's block
  ResultStruct bucket(int b) const;
  int semId(int b) const;
  void markWithdrawn();  // writes -2 into configVersion, nothing else

  void stop();      // the server ends without removing anything
  void withdraw();  // the server's removal at exit
  bool running() const { return pid_ > 0 && !ended_; }

 private:
  void command(char c);
  std::string agentDir_;
  int buckets_;
  pid_t pid_ = -1;
  int shmid_ = -1;
  int extensionShmid_ = -1;
  int commandFd_ = -1;
  bool ended_ = false;
  int semIds_[64] = {};
};

// Counts for one flush: global, site s and category (s, c) blocks with the
// given requests; flags set for the parts touched.
ResultStruct countsFor(int globalRequests, int site = -1, int siteRequests = 0, int category = -1,
                       int categoryRequests = 0);

}  // namespace vostrel::testing
