// extension_flush.h -- adding the working extension figures into this process's bucket of the
// extension segment.
//
// Counts only grow in the working copy, so a flush never writes them: it keeps a private
// snapshot of what it last added and adds `current - snapshot` into the shared bucket, then
// moves the snapshot up. A hook counting meanwhile lands before the read (added now) or after it
// (added next time); nothing is lost or added twice, and no count is ever exchanged away under a
// counting thread. The level inFlight is handed over the same way (its difference since the last
// flush), so processes that share a bucket each keep their own part of its level; the exit flush
// takes this process's part back to 0, and so does every later flush in that process.
//
// Called only while the caller holds the bucket's semaphore (the same moments as the flushes of
// the result records). Flushes within one process are serialised by a flag: a second flusher
// finds it taken and leaves the figures for the next flush. Only the configured sites and
// categories (clampedSites, clampedCategories) are walked, and the process block.
#pragma once

#include <cstdint>

#include "common/layout/extension.h"
#include "common/layout/records.h"

namespace vostrel {

enum class ExtensionFlush { kCycle, kExit };

// Adds into bucket `bucket` of the attached extension segment; nothing without one, or when
// `bucket` is outside it.
void flushExtension(int32_t bucket, const ConfigInfo& config, ExtensionFlush kind);

// The same arithmetic into `to` (tests, benchmarks, fuzzing): no segment, no semaphore.
void flushExtensionInto(ExtensionBucket& to, const ConfigInfo& config, ExtensionFlush kind);

// Registers (once) the fork handler by which a child starts from what its parent counted as
// already flushed: its snapshot becomes the inherited counts (the parent adds those), its levels
// start at 0, and its exit mark and flush flag are cleared.
void armExtensionForkReset();

// Sets extensionCounting and extensionThreaded (extension_counting.h) for this process's model,
// maps the threads' copies where several threads count (thread_extension.h), and registers
// (once) the fork handler above.
void startExtensionCounting(bool threaded);

}  // namespace vostrel
