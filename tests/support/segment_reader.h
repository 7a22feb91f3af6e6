// segment_reader.h -- a test's view of a measuring server's shared segment, the way the agent
// sees it: find the segment, read its buckets, publish a configuration block.
//
// The reader stays attached until it is destroyed, so it can still read the counts after the
// server removed the segment at exit (a removed segment lives on while attached). Reads are
// plain copies without the buckets' semaphores; call them when the writers are quiet or poll
// until the expected values appear. Use from one thread.
#pragma once

#include <string>

#include "common/layout/records.h"

namespace vostrel::testing {

// The "Shmid=" value of "<serverRoot>/logs/.vostrel", or -1 when the file or line is missing.
int shmidFromRegistration(const std::string& serverRoot);

class SegmentReader {
 public:
  SegmentReader() = default;
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // Attaches the segment read-write; false when it cannot be attached.
  bool attach(int shmid);
  bool attached() const { return base_ != nullptr; }

  int buckets() const { return buckets_; }
  const ConfigInfo& config() const;
  ResultStruct bucket(int index) const;

  // Every bucket added up: counters summed (levels too), responseTime summed, flags or-ed.
  ResultStruct sum() const;

  // Publishes `next` as the agent does: every field but parentPid copied, then configVersion
  // raised to the old value plus one, and to at least 1. Answers the new version.
  int32_t publishConfig(const ConfigInfo& next);

 private:
  void* base_ = nullptr;
  int buckets_ = 0;
};

// Field-wise difference after - before of two records (flags and semId taken from `after`).
ResultStruct difference(const ResultStruct& after, const ResultStruct& before);

}  // namespace vostrel::testing
