// extension_segment.h -- the extension segment (extension.h) beside the result segment: made by
// the process that makes the result segment, attached wherever that one is attached, removed
// where and by whom that one is removed.
//
// It is a second System V object with the result segment's mode and ownership (segment_create.h,
// ownership.h), so the agent's group reads and writes both alike. Failing to make or attach it
// never stops measuring: the failure is logged once and the process counts without it
// (extensionCounting stays false). Forked workers inherit the attachment. Call from one thread
// (start-up and exit); nothing here allocates.
#pragma once

#include <sys/shm.h>

#include <cstdint>

namespace vostrel {

// shmget(IPC_PRIVATE, extensionSize(buckets), IPC_CREAT|0660), the shared ownership, attached,
// its header filled; then extensionId/extensionHeader are set and counting into it starts.
// False (logged once, nothing left behind) when any step fails.
bool createExtensionSegment(int32_t buckets);

// An attaching worker's: takes segment `id` only when IPC_STAT shows extensionSize(buckets)
// bytes and the result segment's (`resultSegment`) creator, owner, group and mode, and its
// header says this layout with `buckets` buckets; then counting into it starts. False (logged
// once, detached again) otherwise.
bool attachExtensionSegment(int32_t id, int32_t buckets, const struct shmid_ds& resultSegment);

// Removes this process's extension segment (the creator's undo and removal), forgets its id and
// stops counting into it; `detach` also detaches it, as the module does with the result segment
// (the shim keeps its mappings: a thread may still be flushing). Nothing when there is none.
// errno is preserved.
void removeExtensionSegment(bool detach);

}  // namespace vostrel
