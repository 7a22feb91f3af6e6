// result_ops.h -- creating the slot storage and resetting counting records.
//
// reinitializeResult works on a bucket (ResultStruct, caller holds its
// semaphore) and on a working slot record (WorkingResult: every field is set
// atomically, so it may race with counting hooks without tearing).
#pragma once

#include <cstdint>

#include "common/records.h"
#include "common/working_record.h"

namespace vostrel {

// Creates the slot storage for a server type: type 0 one slot; 1, 2, 3 a
// first chunk of 75 slots. Module: 0 one slot, 3 75 slots, 1 and 2 nothing.
// Answers 1 on success (also when slots already exist); on failure sets
// vostrelShimEnabled to 0 and answers 0.
int createResultStruct(int serverType);

// Clears the counters of a record. `full` 1: every counter, levels included,
// and the three flags. `full` 0: only the parts named by `part` (a bitwise or
// of kResetGlobal, kResetSites, kResetCategories), keeping the levels
// (activeConnections, pending) and the flags.
inline constexpr int kResetGlobal = 1;
inline constexpr int kResetSites = 2;
inline constexpr int kResetCategories = 4;

template <class Record>
void reinitializeResult(Record& record, int full, int part);

extern template void reinitializeResult<ResultStruct>(ResultStruct&, int, int);
extern template void reinitializeResult<WorkingResult>(WorkingResult&, int, int);

// siteIndex -1, no categories, start time 0.
void reinitializeRequestInfo(RequestInfo& record);

// Seconds from (s1, u1) to (s2, u2).
double diffTime(int s1, int u1, int s2, int u2);

}  // namespace vostrel
