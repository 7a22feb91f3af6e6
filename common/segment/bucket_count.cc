// bucket_count.cc -- the number of buckets a new segment gets.
#include "common/segment/bucket_count.h"

#include "common/discovery/server_info.h"
#include "common/layout/process_state.h"

namespace vostrel {
namespace {

constexpr int32_t kApacheThreshold = 10;
constexpr int32_t kNetscapeThreshold = 5;
constexpr int32_t kApacheDefaultBuckets = 3;
// Where the rule would give a server of several worker processes (types 0, 2, 3) a single
// bucket by default, it gets two: a worker ending while its own bucket is held (an agent stuck
// reading it) then adds its last counts to the other one instead of losing them. An explicit
// NUM_SEMAPHORES above the threshold is still followed.
constexpr int32_t kMultiProcessBuckets = 2;

int32_t atLeastOne(int32_t n) { return n < 1 ? 1 : n; }

}  // namespace

int32_t bucketCountFor(int32_t serverType, int32_t maxNumProcess, int32_t* numSemaphores) {
  switch (serverType) {
    case 0:
    case 3:
      if (maxNumProcess <= kApacheThreshold) return kMultiProcessBuckets;
      return *numSemaphores == -1 ? kApacheDefaultBuckets : atLeastOne(*numSemaphores);
    case 1:
    case 2:
      if (maxNumProcess <= kNetscapeThreshold) return serverType == 2 ? kMultiProcessBuckets : 1;
      if (*numSemaphores == -1) {
        *numSemaphores = 1;
        return serverType == 2 ? kMultiProcessBuckets : 1;
      }
      return atLeastOne(*numSemaphores);
    default:
      return 1;
  }
}

int32_t computeNumStructures() {
  int32_t semaphores = numSemaphores;
  int32_t buckets = bucketCountFor(webServerType.load(), maxNumProcess, &semaphores);
  numSemaphores = semaphores;
  return buckets;
}

}  // namespace vostrel
