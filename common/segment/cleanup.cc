// cleanup.cc -- the exit work of a measuring process: removal in the parent,
// an exit flush in a worker.
#include "common/segment/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/exit_flush.h"
#include "common/segment/registration.h"
#include "common/segment/segment_removal.h"

namespace vostrel {
namespace {

// The process that ran the clean-up; a second run in it (an attaching iPlanet 6
// worker registers it twice) finds nothing to do.
std::atomic<int32_t> cleanedPid{0};

// Apache: whether this process is the server's parent, from what it
// knows itself (the shared parentPid word is anyone's in the agent's group).
// That is the creator of the segment, or the child it forked when it
// daemonized: a child of the creator is the parent once the creator is no
// longer its parent (it exited and the child was reparented); a worker of a
// creator that stays has the creator as its parent.
bool isServerParent(int32_t self) {
  int32_t creator = creatorPid.load();
  if (creator <= 0) return false;
  if (self == creator) return true;
  return forkParentPid.load() == creator && static_cast<int32_t>(::getppid()) != creator;
}

bool processRuns(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Types 1 and 2: the listening process, or the process it handed the server to
// when it daemonized: the listener is gone and so is the process that forked
// this one (a worker's master still runs).
bool isListeningParent(int32_t self) {
  int32_t listener = parentPid.load();
  if (listener == self) return true;
  int32_t forker = forkParentPid.load();
  return listener > 0 && forker > 0 && !processRuns(listener) &&
         static_cast<int32_t>(::getppid()) != forker;
}

// Reads a small /proc file with raw calls (inside the shim read(2) is our own
// hook); answers its length, 0 when it cannot be read.
size_t readProcFile(const char* path, char* text, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got = syscall(SYS_read, fd, text, size - 1);
  syscall(SYS_close, fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  return static_cast<size_t>(got);
}

// State letter and session of a process, from /proc/<pid>/stat; false when gone.
bool processStateAndSession(int32_t pid, char* state, long* session) {
  char path[64];
  char text[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (readProcFile(path, text, sizeof text) == 0) return false;
  const char* after = std::strrchr(text, ')');  // the name may hold blanks
  long ppid = 0;
  long group = 0;
  return after != nullptr &&
         std::sscanf(after + 1, " %c %ld %ld %ld", state, &ppid, &group, session) == 4;
}

// The children list of process `pid`'s main thread (/proc/<pid>/task/<pid>/children, pids and
// blanks) into `text`; its length, 0 when there are none or it cannot be read.
size_t readChildren(int32_t pid, char* text, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                static_cast<int>(pid));
  return readProcFile(path, text, size);
}

// The one child process `pid`'s main thread forked; 0 when there is none, more than one, or the
// list cannot be read.
int32_t onlyChildOf(int32_t pid) {
  char text[64];
  if (readChildren(pid, text, sizeof text) == 0) return 0;
  char* end = nullptr;
  long child = std::strtol(text, &end, 10);
  if (end == text || child <= 0 || child > INT32_MAX) return 0;
  while (*end == ' ' || *end == '\n') ++end;
  return *end == '\0' ? static_cast<int32_t>(child) : 0;
}

// The one live process of session `session`, other than its leader; 0 when none or several.
int32_t onlyLiveMemberOf(long session) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int32_t found = 0;
  int count = 0;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    char state = 0;
    long itsSession = 0;
    if (pid != session && processStateAndSession(static_cast<int32_t>(pid), &state, &itsSession) &&
        itsSession == session && state != 'Z') {
      found = static_cast<int32_t>(pid);
      ++count;
    }
  }
  ::closedir(proc);
  return count == 1 ? found : 0;
}

// The process a daemonizing process leaves the server to: its only child while that lives, or,
// when that child already ended after forking once more in a session of its own (the double
// fork), the one live process of that session. No guess about a child still running: when it
// is the middle process of a double fork, it passes the registration on at its own exit
// (passMiddleRegistration), so the hand-over only ever moves forward to a live process.
int32_t stayingProcess() {
  int32_t child = onlyChildOf(static_cast<int32_t>(::getpid()));
  char state = 0;
  long session = 0;
  if (child <= 0 || !processStateAndSession(child, &state, &session)) return 0;
  if (state != 'Z') return child;
  return onlyLiveMemberOf(child);
}

// The middle process of a double fork (a child of the creator that made a session of its own,
// forked once, the server, and now exits): it hands the registration, when it or the creator still
// holds it, to the process it forked, which stays.
void passMiddleRegistration(int32_t self) {
  const int32_t creator = creatorPid.load();
  if (creator <= 0 || self == creator || forkParentPid.load() != creator || forksMade.load() != 1 ||
      static_cast<int32_t>(::getsid(0)) != self) {
    return;
  }
  const int32_t staying = stayingProcess();
  if (staying > 0) passRegistration(self, creator, staying);
}

// Whether a child of this process runs a registration of its own, for another segment: a new
// run of the server this one started (a binary upgrade: nginx's master execs its new binary in
// a child), not the process a daemonizing start leaves this one's segment to.
bool childRunsItsOwn(int32_t self) {
  char text[4096];
  const size_t length = readChildren(self, text, sizeof text);
  if (length == 0) return false;
  // A list that filled the buffer may end in part of a pid: that part is no child's.
  if (length == sizeof text - 1) {
    if (char* blank = std::strrchr(text, ' ')) *blank = '\0';
  }
  const char* at = text;
  for (;;) {
    char* end = nullptr;
    const long child = std::strtol(at, &end, 10);
    if (end == at) return false;
    at = end;
    char path[kRegistrationPathSize];
    int32_t named = -1;
    if (child > 0 && child <= INT32_MAX &&
        descriptorPathFor(static_cast<int32_t>(child), path, sizeof path) &&
        readRegisteredShmid(path, &named) == 1 && named != shmid.load()) {
      logMessage("process %d withdraws segment %d: its child %d runs segment %d",
                 static_cast<int>(self), static_cast<int>(shmid.load()), static_cast<int>(child),
                 static_cast<int>(named));
      return true;
    }
  }
}

// A process that forked the running server and is now exiting (daemonizing)
// must leave the segment to it; the launcher that registered it also hands the
// registration to that child, so the agent and the next start-up name the
// process that stays.
void removeUnlessDaemonizing(int32_t self) {
  if (!hasUnreapedChildren() || childRunsItsOwn(self)) {
    removeOwnSegment();
    return;
  }
  if (self != creatorPid.load()) {
    passMiddleRegistration(self);
    return;
  }
  int32_t staying = stayingProcess();
  if (staying > 0) {
    passRegistration(self, self, staying);
  } else {
    logMessage("process %d leaves segment %d to its children", static_cast<int>(self),
               static_cast<int>(shmid.load()));
  }
}

void cleanupOnce(int32_t self) {
  const ServerModel model = webServerType.load();
  if (!isKnownModel(model) || (kModule && workersAttach(model))) return;
  // What this process measured itself, whether or not it learned its parent;
  // a process that both serves and removes (one-process servers) flushes
  // first, so the agent's last reading of the withdrawn segment has it all.
  exitFlush();
  const bool parent = parentFromPidFile(model) ? isServerParent(self) : isListeningParent(self);
  if (parent) {
    removeUnlessDaemonizing(self);
  } else if (hasUnreapedChildren()) {
    passMiddleRegistration(self);
  }
}

}  // namespace

void cleanup() {
  if (!vostrelShimEnabled.load()) return;
  ErrnoKeeper keepErrno;
  int32_t self = static_cast<int32_t>(::getpid());
  if (cleanedPid.exchange(self) != self) cleanupOnce(self);
}

}  // namespace vostrel
