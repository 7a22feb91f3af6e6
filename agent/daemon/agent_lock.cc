// agent_lock.cc -- one agent per agent directory, by flock on a file naming its holder.
#include "agent/daemon/agent_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

// The holder's line as written, without its line end; empty when none could be read.
std::string holderLine(int fd) {
  char text[256];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string line(text, static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';  // another's bytes: shown inert
  }
  return line;
}

}  // namespace

std::string agentLockPath(const std::string& agentDir) {
  return agentDir + "/" + files::kAgentLockRelative;
}

AgentLockResult takeAgentLock(const std::string& agentDir, const std::string& listen, int* fd,
                              std::string* why) {
  const std::string path = agentLockPath(agentDir);
  const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock < 0) {
    if (why) *why = "cannot open the agent lock " + path + ": " + std::strerror(errno);
    return AgentLockResult::kFailed;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = holderLine(lock);
    close(lock);
    if (error == EWOULDBLOCK) {
      if (why) {
        *why = "another agent (" +
               (holder.empty() ? std::string("holder not written yet") : holder) +
               ") holds the agent directory " + agentDir + " (lock " + path +
               "); stop it, or give this agent a directory of its own (VOSTREL_AGENT_DIR)";
      }
      return AgentLockResult::kHeld;
    }
    if (why) *why = "cannot lock " + path + ": " + std::strerror(error);
    return AgentLockResult::kFailed;
  }
  const std::string line = "pid " + std::to_string(getpid()) + " listen " + listen + "\n";
  if (ftruncate(lock, 0) != 0 ||
      pwrite(lock, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    // Held all the same: the line only helps a second agent say who holds it.
  }
  *fd = lock;
  return AgentLockResult::kTaken;
}

}  // namespace vostrel::agent
