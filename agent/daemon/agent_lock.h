// agent_lock.h -- the lock by which one agent holds its agent directory.
//
// Two agents on one directory would both consume the same buckets, each getting part of every
// count. The daemon takes <dir>/data/agent.lock with flock (never waiting) for its whole life
// and writes its holder line there ("pid PID listen ADDRESS"), so that a second agent can say
// who holds the directory. The kernel releases the lock when the holder ends, however it ends.
#pragma once

#include <string>

namespace vostrel::agent {

enum class AgentLockResult { kTaken, kHeld, kFailed };

// Takes the lock for the process (the descriptor stays open, close-on-exec, for its life; its
// number in *fd). kHeld: another process holds it, `why` names the holder from its line;
// kFailed: the file cannot be opened or locked, `why` says so.
AgentLockResult takeAgentLock(const std::string& agentDir, const std::string& listen, int* fd,
                              std::string* why);

// <dir>/data/agent.lock
std::string agentLockPath(const std::string& agentDir);

}  // namespace vostrel::agent
