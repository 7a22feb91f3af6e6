// bucket_count.h -- how many buckets (and so semaphores) a segment gets.
#pragma once

#include <cstdint>

namespace vostrel {

// The bucket count for a server type. Apache (0, 3) keeps two buckets up to 10
// processes, else 3 by default; Netscape (1, one process) one bucket, iPlanet 6
// (2) two up to 5 processes and by default. A NUM_SEMAPHORES value
// (`*numSemaphores`, -1 when unset) overrides the default above the
// threshold; below 1 it means 1. For types 1 and 2 above the threshold an
// unset *numSemaphores becomes 1. Other types get 1. Two buckets where one
// would do: an exiting worker whose bucket is held can flush into the other.
// Pure; thread-safe.
int32_t bucketCountFor(int32_t serverType, int32_t maxNumProcess, int32_t* numSemaphores);

// The same rule on this process's discovered values (webServerType,
// maxNumProcess, numSemaphores); may set numSemaphores as above.
int32_t computeNumStructures();

}  // namespace vostrel
