// result_ops.h -- creating the slot storage and resetting counting records.
//
// reinitializeResult works on a bucket (ResultStruct, caller holds its
// semaphore) and on a working slot record (WorkingResult: every field is set
// atomically, so it may race with counting hooks without tearing).
#pragma once

#include <cstdint>

#include "common/base/server_model.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

// Creates the slot storage for a server model: one slot for one-slot workers,
// a first chunk of 75 slots for the threaded models; the module serves only
// the Apache models, and an unknown value gets nothing. Answers 1 on success
// (also when slots already exist); on failure sets vostrelShimEnabled to 0
// and answers 0.
int createResultStruct(ServerModel model);

// Clears the counters of a record. `part` selects the blocks: kPartCategories
// (0) the category blocks, kPartGlobal (1) the global block, kPartAll (2) all
// three, kPartSites (3) the site blocks; other values clear nothing. The
// selected blocks' flags become 0. `full` 1 clears the levels
// (activeConnections, pending) too; `full` 0 keeps them. semId is never
// touched; all 10 sites and 15 categories are cleared whatever is configured.
inline constexpr int kPartCategories = 0;
inline constexpr int kPartGlobal = 1;
inline constexpr int kPartAll = 2;
inline constexpr int kPartSites = 3;

template <class Record>
void reinitializeResult(Record& record, int full, int part);

extern template void reinitializeResult<ResultStruct>(ResultStruct&, int, int);
extern template void reinitializeResult<WorkingResult>(WorkingResult&, int, int);

// siteIndex 0, no categories; startTime and inFlight are left as they are (in flight is left
// only through request_counting.h).
void reinitializeRequestInfo(RequestInfo& record);

// Seconds from (s1, u1) to (s2, u2); 0.0 when negative (the shim logs
// "Response Time < 0").
double diffTime(int s1, int u1, int s2, int u2);

}  // namespace vostrel
