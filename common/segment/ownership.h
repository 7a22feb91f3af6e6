// ownership.h -- who owns the shared objects and files a measuring process
// creates (segment, semaphores, log, registration and descriptor files).
//
// Owner: when the creating process runs as root and the server's
// configuration names the user its workers run as, that user (so workers that
// drop privileges can still flush and attach); otherwise the creator.
// Group: VOSTREL_GROUP (a group name or number: the agent's group) when set,
// else the workers' group, else the creator's. Modes are never wider than
// 0660 for objects and the log, 0640 for the two files.
//
// Thread-safety: the resolution runs once per process (pthread_once, first
// use; never from a static constructor); the apply functions may be called
// from any thread. Name lookups use getpwnam_r/getgrnam_r with stack buffers.
#pragma once

#include <sys/types.h>

namespace vostrel {

inline constexpr mode_t kSharedObjectMode = 0660;      // segment, semaphores, log
inline constexpr mode_t kRegistrationFileMode = 0640;  // registration and descriptor files

struct Ownership {
  uid_t uid;
  gid_t gid;
};

// Resolves the rule above from explicit inputs: `creatorUid`/`creatorGid` the
// process's effective ids, `workerUser`/`workerGroup` the configured names (or
// numbers, "#123" or "123"; null or empty when not configured), `groupSetting`
// the VOSTREL_GROUP value (null or empty when unset). A name that does not
// resolve is ignored. Pure apart from the user and group database.
Ownership resolveOwnership(uid_t creatorUid, gid_t creatorGid, const char* workerUser,
                           const char* workerGroup, const char* groupSetting);

// The rule on this process's values (geteuid/getegid, the configured worker
// user and group, VOSTREL_GROUP), resolved at the first call and kept.
Ownership sharedOwnership();

// Give an object or an open file the ownership and mode above. Each answers
// true on success; failures are logged once per call and change nothing else.
bool applySegmentOwnership(int shmId);
bool applySemaphoreOwnership(int semId);
bool applyFileOwnership(int fd, mode_t mode);

// Installs applyFileOwnership as the log's ownership hook (adapter_log.h),
// so a log created from now on gets the same owner and group, and gives it
// to a log this process already created (identification logs before the
// workers' user is known): one owned by this user and born after this
// process started. Call once discovery has run.
void installLogOwnership();

}  // namespace vostrel
