// bucket_count.cc -- the number of buckets a new segment gets.
#include "common/segment/bucket_count.h"

#include "common/base/process_state.h"
#include "common/discovery/server_info.h"

namespace vostrel {
namespace {

constexpr int32_t kApacheThreshold = 10;
constexpr int32_t kNetscapeThreshold = 5;
constexpr int32_t kApacheDefaultBuckets = 3;
// Where the rule would give a server of several worker processes a single
// bucket by default, it gets two: a worker ending while its own bucket is held (an agent stuck
// reading it) then adds its last counts to the other one instead of losing them. An explicit
// NUM_SEMAPHORES above the threshold is still followed.
constexpr int32_t kMultiProcessBuckets = 2;

int32_t atLeastOne(int32_t n) { return n < 1 ? 1 : n; }

}  // namespace

int32_t bucketCountFor(ServerModel model, int32_t maxNumProcess, int32_t* numSemaphores) {
  const int32_t byDefault = severalWorkerProcesses(model) ? kMultiProcessBuckets : 1;
  if (isApacheFamily(model)) {
    if (maxNumProcess <= kApacheThreshold) return byDefault;
    return *numSemaphores == -1 ? kApacheDefaultBuckets : atLeastOne(*numSemaphores);
  }
  if (isNetscapeFamily(model)) {
    if (maxNumProcess <= kNetscapeThreshold) return byDefault;
    if (*numSemaphores == -1) {
      *numSemaphores = 1;
      return byDefault;
    }
    return atLeastOne(*numSemaphores);
  }
  return 1;
}

int32_t computeNumStructures(ServerIdentity& identity) {
  int32_t semaphores = identity.numSemaphores;
  int32_t buckets = bucketCountFor(webServerType.load(), identity.maxNumProcess, &semaphores);
  identity.numSemaphores = semaphores;
  return buckets;
}

}  // namespace vostrel
