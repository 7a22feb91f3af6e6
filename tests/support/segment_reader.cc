// segment_reader.cc -- attaching, summing and configuring a server's segment in tests.
#include "tests/support/segment_reader.h"

#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vostrel::testing {
namespace {

// Every field of a block through `op`, the seconds by plain arithmetic.
template <class Block, class Operation>
void eachField(Block& out, const Block& a, const Block& b, Operation op, bool subtract) {
  // `op` works on int32_t values, so it handles just the listed counter fields.
  for (const auto& field : fieldsOf(out)) out.*field.member = op(a.*field.member, b.*field.member);
  // Decided at compile time, so a block type without seconds needs no secondsOf or setSeconds.
  if constexpr (kHasSeconds<Block>) {
    setSeconds(out, subtract ? secondsOf(a) - secondsOf(b) : secondsOf(a) + secondsOf(b));
  }
}

template <class Operation>
ResultStruct combine(const ResultStruct& a, const ResultStruct& b, Operation op, bool subtract) {
  ResultStruct out;
  // Starts as a copy of `a`, so whatever the loops below don't overwrite, such as semId, comes
  // from `a`. The copy must come first or it would undo the results.
  std::memcpy(&out, &a, sizeof out);
  eachField(out.globalCounters, a.globalCounters, b.globalCounters, op, subtract);
  for (int s = 0; s < kMaxSites; ++s) {
    eachField(out.siteCounters[s], a.siteCounters[s], b.siteCounters[s], op, subtract);
    for (int c = 0; c < kMaxCategories; ++c) {
      eachField(out.categoryCounters[s][c], a.categoryCounters[s][c], b.categoryCounters[s][c], op,
                subtract);
    }
  }
  // Flags are or-ed only when adding; for a difference they stay as copied from `a`.
  if (!subtract) {
    out.categoryUpdated = a.categoryUpdated | b.categoryUpdated;
    out.siteUpdated = a.siteUpdated | b.siteUpdated;
    out.globalUpdated = a.globalUpdated | b.globalUpdated;
  }
  return out;
}

}  // namespace

int shmidFromRegistration(const std::string& serverRoot) {
  std::ifstream file(serverRoot + "/logs/.vostrel");
  std::string line;
  while (std::getline(file, line)) {
    // A prefix test: "Shmid=" is 6 characters, so "Shmid=1234" gives 1234. The first such line
    // wins.
    if (line.rfind("Shmid=", 0) == 0) return std::atoi(line.c_str() + 6);
  }
  return -1;
}

SegmentReader::~SegmentReader() {
  if (base_ != nullptr) shmdt(base_);
}

// The new segment is attached before the old one is let go, so a failed call leaves an earlier
// attachment and its bucket count usable. The -1 from shmidFromRegistration is refused at once.
bool SegmentReader::attach(int shmid) {
  if (shmid < 0) return false;
  shmid_ds status{};
  if (shmctl(shmid, IPC_STAT, &status) != 0 || status.shm_segsz < kConfigInfoSize) return false;
  void* base = shmat(shmid, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) return false;
  if (base_ != nullptr) shmdt(base_);
  base_ = base;
  // The size check above keeps this unsigned subtraction from wrapping. The division drops a
  // partial record at the end.
  buckets_ = static_cast<int>((status.shm_segsz - kConfigInfoSize) / kResultStructSize);
  return true;
}

// Refers to the live segment, not a copy: values can change between reads, and the reference dies
// with the attachment. Needs a successful attach().
const ConfigInfo& SegmentReader::config() const { return *static_cast<const ConfigInfo*>(base_); }

// The records follow the configuration block, so bucket 2 starts at kConfigInfoSize + 2 *
// kResultStructSize. `index` is not checked and must lie in 0 to buckets() - 1.
ResultStruct SegmentReader::bucket(int index) const {
  ResultStruct copy;
  const char* at = static_cast<const char*>(base_) + kConfigInfoSize +
                   kResultStructSize * static_cast<size_t>(index);
  std::memcpy(&copy, at, sizeof copy);
  return copy;
}

ResultStruct SegmentReader::sum() const {
  ResultStruct total;
  // Zero is neutral for both adding and or-ing, so an unattached reader, with no buckets, answers
  // an all-zero record.
  std::memset(&total, 0, sizeof total);
  for (int i = 0; i < buckets_; ++i) {
    total = combine(
        total, bucket(i), [](int32_t x, int32_t y) { return x + y; }, false);
  }
  return total;
}

int32_t SegmentReader::publishConfig(const ConfigInfo& next) {
  auto* shared = static_cast<ConfigInfo*>(base_);
  // Above every process's copy (which starts at 0), so at least 1.
  int32_t version = __atomic_load_n(&shared->configVersion, __ATOMIC_ACQUIRE) + 1;
  if (version < 1) version = 1;
  int32_t parent = __atomic_load_n(&shared->parentPid, __ATOMIC_ACQUIRE);
  ConfigInfo copy;
  std::memcpy(&copy, &next, sizeof copy);
  copy.parentPid = parent;
  // Keeps the old version during the block copy, so the new number does not appear before the
  // fields it announces. The version in `next` is ignored.
  copy.configVersion = shared->configVersion;
  std::memcpy(shared, &copy, offsetof(ConfigInfo, parentPid));  // parentPid is last
  // Must be the last write: a process that loads the new version with acquire order then also sees
  // the fields copied above. With an old version of 4, the block copy writes 4 again and this
  // store makes it 5.
  __atomic_store_n(&shared->configVersion, version, __ATOMIC_RELEASE);
  return version;
}

// Argument order matters: a counter at 7 after and 5 before gives 2, and one that was reset in
// between comes out negative.
ResultStruct difference(const ResultStruct& after, const ResultStruct& before) {
  return combine(
      after, before, [](int32_t x, int32_t y) { return x - y; }, true);
}

}  // namespace vostrel::testing
