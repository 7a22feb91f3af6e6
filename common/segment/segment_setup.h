// segment_setup.h -- making a new segment ready for counting in the process that creates it
// (the shim's listening process, the module's parent), with the undo of every step that can
// fail; and setting this process's handles of a segment it attached.
//
// Failures are logged with the deliverable's own messages and never reported to the server.
// Call from one thread (start-up).
#pragma once

#include <cstdint>

namespace vostrel {

// Sets this process's handles of the attached segment `id` at `address`: shmid, shmConfig
// (the block) and shmPtr (bucket 0).
void publishSegment(int32_t id, void* address);

// Creates a segment of `buckets` buckets (logging " shared memory successfully created"),
// attaches it, writes parentPid -1 into its block, publishes it and gives every bucket its
// semaphore (segment_create.h): the bucket's semId word for the agent and this process's own
// table for itself, and makes the extension segment beside it (extension_segment.h; its failure
// is logged and changes nothing else). Then the block's configVersion becomes -1 and its
// flushInterval
// kInitialFlushInterval. Answers false at the first step that fails, logged, with what it made
// undone: a segment that cannot be attached is removed (nothing names it yet); after a
// semaphore failure the sets made, the mapping, the handles and the segment are removed and
// cleanup() runs (measurement is still off, so it only gives it the chance to).
bool setUpSegment(int32_t buckets);

}  // namespace vostrel
