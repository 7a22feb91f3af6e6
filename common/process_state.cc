// process_state.cc -- definitions of the process-wide values.
#include "common/process_state.h"

namespace vostrel {

// Until set-up stores other values, measurement is off and no segment is attached, so ownBucket()
// answers null whatever bucketNumber holds.
std::atomic<int32_t> vostrelShimEnabled{0};
std::atomic<int32_t> webServerType{0};
std::atomic<int32_t> parentPid{0};
std::atomic<int32_t> listenPid{0};
std::atomic<int32_t> currentPid{0};
std::atomic<int32_t> bucketNumber{0};
std::atomic<int32_t> numStructures{0};
// -1 means none, because 0 is a valid System V segment id.
std::atomic<int32_t> shmid{-1};
std::atomic<ConfigInfo*> shmConfig{nullptr};
std::atomic<ResultStruct*> shmPtr{nullptr};
std::atomic<int32_t> requestInterval{5};
std::atomic<int32_t> currentRequestCount{0};

}  // namespace vostrel
