// bucket_count.h -- how many buckets (and so semaphores) a segment gets.
#pragma once

#include <cstdint>

#include "common/base/server_identity.h"
#include "common/base/server_model.h"

namespace vostrel {

// The bucket count for a server model. Apache (one-slot or threaded workers)
// keeps two buckets up to 10 processes, else 3 by default; Netscape (threaded
// listener, one process) one bucket, iPlanet 6 (attaching workers) two up to 5
// processes and by default. A NUM_SEMAPHORES value (`*numSemaphores`, -1 when
// unset) overrides the default above the threshold; below 1 it means 1. For
// the Netscape family above the threshold an unset *numSemaphores becomes 1.
// Other values get 1. Two buckets where one would do: an exiting worker whose
// bucket is held can flush into the other. Pure; thread-safe.
int32_t bucketCountFor(ServerModel model, int32_t maxNumProcess, int32_t* numSemaphores);

// The same rule on this process's webServerType and the identity's maxNumProcess and
// numSemaphores; may set identity.numSemaphores as above.
int32_t computeNumStructures(ServerIdentity& identity);

}  // namespace vostrel
