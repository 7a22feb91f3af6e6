// registration.cc -- writing the registration and descriptor files, and
// removing what the previous registration names.
#include "common/segment/registration.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/base/adapter_log.h"
#include "common/base/agent_dir.h"
#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/base/system_file.h"
#include "common/base/variant.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/server_root.h"
#include "common/layout/agent_files.h"
#include "common/layout/extension.h"
#include "common/layout/state_files.h"
#include "common/segment/extension_segment.h"
#include "common/segment/ipc_check.h"
#include "common/segment/ownership.h"

namespace vostrel {
namespace {

constexpr std::size_t kDescriptorContentSize = 4096;
constexpr int kReadChunk = 4096;

// Withdrawn segments of earlier runs that wait for the agent's return: at most this many per
// server, for at most this long after the run ended; the registration file names them.
constexpr int kMaxLeftovers = 3;
constexpr int64_t kLeftoverSeconds = 24 * 60 * 60;
constexpr int kMaxLeftLines = 16;  // read of a registration file; the rest goes unread
PreviousRegistration runs[kMaxLeftLines + 1];
PreviousRegistration keptLeftovers[kMaxLeftovers];
int numKept = 0;  // set by removePreviousRegistration, written by writeRegistrationFile

// Raw calls: inside the shim read/write/close are our own hooks.
ssize_t rawRead(int fd, void* data, size_t length) { return syscall(SYS_read, fd, data, length); }
void rawClose(int fd) { syscall(SYS_close, fd); }

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = syscall(SYS_write, fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Opens one of the two files through its checked directory (system_file.h).
// A refusal other than a missing file is logged with its reason.
int openChecked(const char* path, int flags) {
  char why[kSystemFileReasonSize];
  int fd = openSystemFile(path, flags, kRegistrationFileMode, why, sizeof why);
  if (fd < 0 && errno != ENOENT) {
    int error = errno;
    printErrorMsg(why);
    errno = error;
  }
  return fd;
}

// Opens a file for replacing its content; truncated only once checked.
int openForReplacing(const char* path) { return openChecked(path, O_WRONLY | O_CREAT | O_TRUNC); }

// Replaces a file's content with `length` bytes, giving it the shared owner
// and mode first; false when the file cannot be opened or written.
bool replaceFile(const char* path, const char* content, size_t length) {
  int fd = openForReplacing(path);
  if (fd < 0) return false;
  applyFileOwnership(fd, kRegistrationFileMode);
  bool ok = writeAll(fd, content, length);
  rawClose(fd);
  return ok;
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// The run of leading digits as a non-negative number no greater than `limit`;
// false when there is none or it does not fit.
bool parseDigitsUpTo(const char* text, int64_t limit, int64_t* out) {
  if (*text < '0' || *text > '9') return false;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > limit) return false;
  }
  *out = value;
  return true;
}

bool parseDigits(const char* text, int32_t* out) {
  int64_t value = 0;
  if (!parseDigitsUpTo(text, INT32_MAX, &value)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

int openForReading(const char* path) { return openChecked(path, O_RDONLY); }

// Calls take(line) for each line (without its line feed) until it answers
// false. Lines of up to 1,023 characters; the rest of a longer line is
// ignored.
template <class Take>
void forEachLine(int fd, Take&& take) {
  char line[kRegistrationLineSize];
  std::size_t used = 0;
  bool overlong = false;
  bool reading = true;
  char chunk[kReadChunk];
  while (reading) {
    ssize_t got = rawRead(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; reading && i < got; ++i) {
      if (chunk[i] == '\n') {
        line[used] = '\0';
        if (!overlong) reading = take(static_cast<const char*>(line));
        used = 0;
        overlong = false;
      } else if (overlong) {
        continue;
      } else if (used + 1 < sizeof line) {
        line[used++] = chunk[i];
      } else {
        line[used] = '\0';
        reading = take(static_cast<const char*>(line));
        overlong = true;
      }
    }
  }
  if (reading && used > 0 && !overlong) {  // a last line without a line feed
    line[used] = '\0';
    take(static_cast<const char*>(line));
  }
}

// One line of the registration file; answers false when reading stops here.
bool takeRegistrationLine(const char* line, PreviousRegistration* out) {
  if (startsWith(line, files::kShmidKey)) {
    int32_t id;
    if (parseDigits(line + std::strlen(files::kShmidKey), &id)) {
      out->hasShmid = true;
      out->shmid = id;
    }
  } else if (startsWith(line, files::kFileKey)) {
    const char* start = skipBlanks(line + std::strlen(files::kFileKey));
    size_t length = std::strcspn(start, " \t\r\n");
    if (length > 0) {
      std::memcpy(out->file, start, length);
      out->file[length] = '\0';
      out->hasFile = true;
    }
  } else if (startsWith(line, files::kStructuresKey)) {
    int32_t count;
    if (parseDigits(skipBlanks(line + std::strlen(files::kStructuresKey)), &count)) {
      out->structures = count;
    }
    return false;
  }
  return true;
}

// shmat's failure value is (void*)-1.
bool attached(const void* address) { return reinterpret_cast<intptr_t>(address) != -1; }

// True when `id` is one of the objects this process uses right now: an old
// registration must never make a process remove its own live segment.
bool isCurrentSegment(int32_t id) { return id == shmid.load(); }

bool isCurrentSemaphore(int32_t id) {
  int32_t count = numStructures.load();
  for (int32_t i = 0; i < count && i < kMaxOwnSemaphores; ++i) {
    if (ownSemaphore(i) == id) return true;
  }
  return false;
}

// The old segment's buckets are as writable by the agent's group as ours: a
// set is removed only when it fits the old segment (ipc_check.h) and was
// created by this user.
void removeSemaphoreIfOurs(int32_t semId, const struct shmid_ds& oldSegment) {
  if (isCurrentSemaphore(semId)) return;
  if (checkBucketSemaphore(semId, oldSegment, nullptr, 0) != SemaphoreCheck::kFits) return;
  struct semid_ds status;
  if (::semctl(semId, 0, IPC_STAT, &status) != 0) return;
  if (status.sem_perm.cuid != ::geteuid()) return;
  ::semctl(semId, 0, IPC_RMID);
}

void removeOldSegment(const PreviousRegistration& old) {
  if (isCurrentSegment(old.shmid)) return;
  struct shmid_ds status;
  if (::shmctl(old.shmid, IPC_STAT, &status) != 0) return;
  if (status.shm_segsz != segmentSize(old.structures)) return;
  if (status.shm_perm.cuid != ::geteuid()) return;
  void* address = ::shmat(old.shmid, nullptr, SHM_RDONLY);
  if (attached(address)) {
    const auto* buckets =
        reinterpret_cast<const ResultStruct*>(static_cast<const char*>(address) + kConfigInfoSize);
    for (int32_t i = 0; i < old.structures; ++i) {
      if (buckets[i].semId != -1) removeSemaphoreIfOurs(buckets[i].semId, status);
    }
    // Detached at once: keeping it would pin the old segment's memory for the
    // server's whole life.
    ::shmdt(address);
  }
  ::shmctl(old.shmid, IPC_RMID, nullptr);
}

// The pid of a descriptor path's file name ("havrix.<pid>"); -1 for any other.
int32_t descriptorPidOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* base = std::strrchr(agentDescriptorPrefix(), '/');
  base = base ? base + 1 : agentDescriptorPrefix();
  int32_t pid = -1;
  if (!startsWith(name, base) || !parseDigits(name + std::strlen(base), &pid)) return -1;
  return pid;
}

// The extension segment the old descriptor's companion names beside the old segment, under the
// same checks as that one (its size for the old bucket count and this user as its creator), and
// made by the old server: the process that made the old segment (`oldCreator`, -1 when that is
// gone) or the one the descriptor names. Anyone in the agent's group can write the companion,
// so it could name another server's extension of this same user.
void removeOldExtension(const PreviousRegistration& old, int32_t oldCreator) {
  int32_t id = -1;
  if (readExtensionFile(old.file, old.shmid, &id) != 1 || id == extensionId.load()) return;
  struct shmid_ds status;
  if (::shmctl(id, IPC_STAT, &status) != 0) return;
  if (status.shm_segsz != extensionSize(old.structures)) return;
  if (status.shm_perm.cuid != ::geteuid()) return;
  const int32_t maker = static_cast<int32_t>(status.shm_cpid);
  if (maker != oldCreator && maker != descriptorPidOf(old.file)) return;
  ::shmctl(id, IPC_RMID, nullptr);
}

// The process id a descriptor file is named after ("havrix.<pid>"), 0 when it is none.
int32_t descriptorPid(const PreviousRegistration& old) {
  if (!old.hasFile || !isDescriptorFileName(old.file)) return 0;
  int32_t pid = 0;
  return parseDigits(old.file + std::strlen(agentDescriptorPrefix()), &pid) ? pid : 0;
}

// The program a process runs, as /proc shows it, without the mark of a replaced file.
bool programOf(const char* procExe, char* out, std::size_t size) {
  const ssize_t length = ::readlink(procExe, out, size - 1);
  if (length <= 0) return false;
  out[length] = '\0';
  constexpr char kDeleted[] = " (deleted)";
  const std::size_t mark = sizeof kDeleted - 1;
  if (static_cast<std::size_t>(length) > mark && std::strcmp(out + length - mark, kDeleted) == 0) {
    out[length - mark] = '\0';
  }
  return true;
}

// True when `pid` is another live process running this process's program: a server that may
// still use what its registration names. A process whose program cannot be read (another
// user's) counts as such while it lives; a zombie (no program) does not.
bool runsThisProgram(int32_t pid) {
  if (pid <= 0 || pid == static_cast<int32_t>(::getpid())) return false;
  char own[kRegistrationPathSize];
  char theirs[kRegistrationPathSize];
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  if (!programOf(path, theirs, sizeof theirs)) {
    if (errno != EACCES && errno != EPERM) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  return !programOf("/proc/self/exe", own, sizeof own) || std::strcmp(own, theirs) == 0;
}

// The live server that still uses what `old` names: the process its descriptor file is named
// after, or the one that created its segment. 0 when neither lives (a run that ended).
int32_t liveServerOf(const PreviousRegistration& old) {
  if (int32_t pid = descriptorPid(old); runsThisProgram(pid)) return pid;
  struct shmid_ds status;
  if (old.hasShmid && !isCurrentSegment(old.shmid) && ::shmctl(old.shmid, IPC_STAT, &status) == 0 &&
      runsThisProgram(static_cast<int32_t>(status.shm_cpid))) {
    return static_cast<int32_t>(status.shm_cpid);
  }
  return 0;
}

// True when the descriptor file `old` names is there and names its segment (a later run of a
// reused pid writes its own under the same name).
bool namesItsSegment(const PreviousRegistration& old) {
  int32_t named = -1;
  return old.hasFile && isDescriptorFileName(old.file) &&
         readRegisteredShmid(old.file, &named) == 1 && named == old.shmid;
}

// What an earlier run left: its segment (and semaphores), extension, descriptor file and
// companions, under the checks of removeOldSegment and removeOldExtension. The files of a run
// kept for the agent (`wasKept`) go only while they still name its segment.
void removeRun(const PreviousRegistration& old, bool wasKept) {
  if (wasKept && !namesItsSegment(old)) {
    if (old.hasShmid) removeOldSegment(old);
    return;
  }
  // Who made the old segment, read before it goes: the old extension is that process's too.
  int32_t oldCreator = -1;
  struct shmid_ds status;
  if (old.hasShmid && ::shmctl(old.shmid, IPC_STAT, &status) == 0) {
    oldCreator = static_cast<int32_t>(status.shm_cpid);
  }
  if (old.hasShmid) removeOldSegment(old);
  if (old.hasFile && isDescriptorFileName(old.file)) {
    if (old.hasShmid) removeOldExtension(old, oldCreator);
    unlinkSystemFile(old.file);
    unlinkCompanionFiles(old.file);
  }
}

// True when an earlier run's segment was withdrawn with no agent attached and no agent has
// read it since: this user's, of its size, attached by nobody, detached within
// kLeftoverSeconds, marked withdrawn (not consumed), its descriptor file still naming it.
bool waitsForAgent(PreviousRegistration& old) {
  if (!old.hasShmid || !old.hasFile || !isDescriptorFileName(old.file) ||
      isCurrentSegment(old.shmid)) {
    return false;
  }
  struct shmid_ds status;
  if (::shmctl(old.shmid, IPC_STAT, &status) != 0) return false;
  if (status.shm_segsz != segmentSize(old.structures) || status.shm_perm.cuid != ::geteuid() ||
      status.shm_nattch != 0 || (status.shm_perm.mode & SHM_DEST) != 0) {
    return false;
  }
  // The last run's end is its last detachment; a kept run's, as first recorded (checking it
  // attaches it again).
  const int64_t ended = old.endedAt > 0 ? old.endedAt : static_cast<int64_t>(status.shm_dtime);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (ended <= 0 || now < ended || now - ended > kLeftoverSeconds) return false;
  old.endedAt = ended;
  if (!namesItsSegment(old)) return false;
  void* address = ::shmat(old.shmid, nullptr, SHM_RDONLY);
  if (!attached(address)) return false;
  const int32_t version =
      __atomic_load_n(&static_cast<const ConfigInfo*>(address)->configVersion, __ATOMIC_ACQUIRE);
  ::shmdt(address);
  return version == kWithdrawnVersion;
}

// One "Left=<segment> <buckets> <descriptor file>" line; false when it is not one.
bool parseLeftLine(const char* line, PreviousRegistration* out) {
  if (!startsWith(line, files::kLeftKey)) return false;
  const char* text = line + std::strlen(files::kLeftKey);
  *out = PreviousRegistration{};
  if (!parseDigits(text, &out->shmid)) return false;
  while (*text >= '0' && *text <= '9') ++text;
  if (*text != ' ' || !parseDigits(text + 1, &out->structures)) return false;
  ++text;
  while (*text >= '0' && *text <= '9') ++text;
  if (*text != ' ') return false;
  ++text;
  const std::size_t length = std::strcspn(text, " \t\r\n");
  if (length == 0 || length >= sizeof out->file) return false;
  std::memcpy(out->file, text, length);
  out->file[length] = '\0';
  text += length;
  // Seconds since the epoch, read whole: past 2038 too.
  int64_t ended = 0;
  if (*text == ' ' && parseDigitsUpTo(text + 1, INT64_MAX / 16, &ended)) out->endedAt = ended;
  out->hasShmid = true;
  out->hasFile = true;
  return true;
}

// The registration file's "Left=" lines, at most `max`; answers how many.
int readLeftovers(const char* path, PreviousRegistration* out, int max) {
  int fd = openForReading(path);
  if (fd < 0) return 0;
  int count = 0;
  forEachLine(fd, [&](const char* line) {
    if (count < max && parseLeftLine(line, &out[count])) ++count;
    return count < max;
  });
  rawClose(fd);
  return count;
}

}  // namespace

bool serverRootWithSlash(const char* root, char* out, std::size_t size) {
  if (root == nullptr) return false;
  std::size_t length = std::strlen(root);
  bool addSlash = length == 0 || root[length - 1] != '/';
  if (length + (addSlash ? 1 : 0) + 1 > size) return false;
  std::memcpy(out, root, length);
  if (addSlash) out[length++] = '/';
  out[length] = '\0';
  return true;
}

bool serverRootFromEnvironment(char* out, std::size_t size) {
  return serverRootWithSlash(std::getenv("WEB_SERVER_ROOT"), out, size);
}

bool registrationPathFor(const ServerIdentity& identity, const char* serverRoot, char* out,
                         std::size_t size) {
  return files::serverStatePath(serverRoot, identity.stateDir, files::kRegistrationName, out, size);
}

bool descriptorPathFor(int32_t pid, char* out, std::size_t size) {
  int length = std::snprintf(out, size, "%s%d", agentDescriptorPrefix(), pid);
  return length > 0 && static_cast<std::size_t>(length) < size;
}

const char* serverTypeName(ServerModel model) {
  if constexpr (kModule) return files::kServerTypeApache;
  return isNetscapeFamily(model) ? files::kServerTypeNetscape : files::kServerTypeApache;
}

void unlinkCompanionFiles(const char* descriptorPath) {
  for (const char* suffix : files::kCompanionSuffixes) {
    char companion[kRegistrationPathSize];
    int length = std::snprintf(companion, sizeof companion, "%s%s", descriptorPath, suffix);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof companion) {
      unlinkSystemFile(companion);
    }
  }
}

void moveCompanionFiles(const char* fromDescriptor, const char* toDescriptor) {
  ErrnoKeeper keepErrno;
  for (const char* suffix : files::kCompanionSuffixes) {
    char from[kRegistrationPathSize];
    char to[kRegistrationPathSize];
    int fromLength = std::snprintf(from, sizeof from, "%s%s", fromDescriptor, suffix);
    int toLength = std::snprintf(to, sizeof to, "%s%s", toDescriptor, suffix);
    if (fromLength <= 0 || static_cast<std::size_t>(fromLength) >= sizeof from || toLength <= 0 ||
        static_cast<std::size_t>(toLength) >= sizeof to) {
      continue;
    }
    // A rename replaces the entry at `to` (never follows a link there) and leaves none at `from`.
    ::rename(from, to);
  }
}

bool writeCompanionFile(const char* descriptorPath, const char* suffix, const char* content,
                        int contentLength, const char* what) {
  ErrnoKeeper keepErrno;
  char path[kRegistrationPathSize];
  // Joined by hand: a too long name is refused, never cut to another file's name.
  const std::size_t base = std::strlen(descriptorPath);
  const std::size_t tail = std::strlen(suffix);
  bool ok = base + tail < sizeof path && contentLength > 0;
  if (ok) {
    std::memcpy(path, descriptorPath, base + 1);
    std::memcpy(path + base, suffix, tail + 1);
    ok = replaceFile(path, content, static_cast<size_t>(contentLength));
  }
  if (!ok) logMessage("cannot write the %s file of %s", what, descriptorPath);
  return ok;
}

bool writeFamilyFile(const char* descriptorPath, int32_t segmentId, const char* family,
                     const char* registrationPath) {
  if (family == nullptr || family[0] == '\0') return false;
  char content[kRegistrationPathSize + 128];
  int length =
      std::snprintf(content, sizeof content, "%s%d\n%s%s\n%s%s\n", files::kShmidKey, segmentId,
                    files::kFamilyKey, family, files::kRegistrationKey, registrationPath);
  if (static_cast<std::size_t>(length) >= sizeof content) length = -1;
  return writeCompanionFile(descriptorPath, files::kFamilySuffix, content, length, "family");
}

bool writeExtensionFile(const char* descriptorPath, int32_t segmentId, int32_t extension) {
  char content[128];
  int length = std::snprintf(content, sizeof content, "%s%d\n%s%d\n", files::kShmidKey, segmentId,
                             files::kExtensionKey, extension);
  return writeCompanionFile(descriptorPath, files::kExtensionSuffix, content, length, "extension");
}

int readExtensionFile(const char* descriptorPath, int32_t segmentId, int32_t* extension) {
  char path[kRegistrationPathSize];
  int pathLength =
      std::snprintf(path, sizeof path, "%s%s", descriptorPath, files::kExtensionSuffix);
  if (pathLength <= 0 || static_cast<std::size_t>(pathLength) >= sizeof path) return -1;
  int fd = openForReading(path);
  if (fd < 0) return -1;
  bool sameSegment = false;
  bool found = false;
  forEachLine(fd, [&](const char* line) {
    int32_t value = -1;
    if (startsWith(line, files::kShmidKey)) {
      sameSegment = parseDigits(line + std::strlen(files::kShmidKey), &value) && value == segmentId;
    } else if (startsWith(line, files::kExtensionKey)) {
      found = parseDigits(line + std::strlen(files::kExtensionKey), &value);
      if (found) *extension = value;
    }
    return true;
  });
  rawClose(fd);
  return sameSegment && found ? 1 : 0;
}

bool isDescriptorFileName(const char* path) {
  const char* prefix = agentDescriptorPrefix();
  if (path == nullptr || !startsWith(path, prefix)) return false;
  const char* number = path + std::strlen(prefix);
  if (*number == '\0') return false;
  for (const char* c = number; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  struct stat status;
  if (::lstat(path, &status) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode);
}

bool readRegistrationFile(const char* path, PreviousRegistration* out) {
  *out = PreviousRegistration{};
  int fd = openForReading(path);
  if (fd < 0) {
    if constexpr (kModule) {
      logMessage("%s file not Exist for shared mem check", path);
    } else {
      logMessage("%s file does not exist for shared mem check", path);
    }
    return false;
  }
  forEachLine(fd, [out](const char* line) { return takeRegistrationLine(line, out); });
  rawClose(fd);
  return true;
}

int readRegisteredShmid(const char* path, int32_t* out) {
  int fd = openForReading(path);
  if (fd < 0) return -1;
  bool found = false;
  forEachLine(fd, [&](const char* line) {
    if (!startsWith(line, files::kShmidKey)) return true;
    found = parseDigits(line + std::strlen(files::kShmidKey), out);
    return false;
  });
  rawClose(fd);
  return found ? 1 : 0;
}

void removePreviousRegistration(const char* registrationPath) {
  ErrnoKeeper keepErrno;
  numKept = 0;
  PreviousRegistration old;
  if (readRegistrationFile(registrationPath, &old)) {
    // A copy of a running server's tree carries that server's registration: its objects are
    // still in use, and this server makes its own beside them.
    if (const int32_t live = liveServerOf(old); live > 0) {
      logMessage(
          "segment %d named by %s belongs to live server process %d: left to it, a new "
          "one is made",
          old.shmid, registrationPath, live);
      return;
    }
    // The earlier runs' segments kept for the agent, oldest first, then the last run's: the
    // newest few that still wait for the agent stay, everything else goes.
    int count = readLeftovers(registrationPath, runs, kMaxLeftLines);
    runs[count++] = old;
    bool keep[kMaxLeftLines + 1] = {};
    int kept = 0;
    for (int i = count - 1; i >= 0; --i) {
      bool repeated = false;
      for (int j = i + 1; j < count; ++j) repeated = repeated || runs[j].shmid == runs[i].shmid;
      if (repeated) continue;
      keep[i] = kept < kMaxLeftovers && waitsForAgent(runs[i]);
      if (keep[i]) {
        ++kept;
      } else {
        removeRun(runs[i], i + 1 < count);
      }
    }
    for (int i = 0; i < count; ++i) {
      if (!keep[i]) continue;
      keptLeftovers[numKept++] = runs[i];
      logMessage("segment %d of an earlier run kept for the agent (%s)", runs[i].shmid,
                 runs[i].file);
    }
  }
}

bool writeRegistrationFile(const char* path, int32_t segmentId, const char* descriptorPath,
                           int32_t structures) {
  ErrnoKeeper keepErrno;
  char content[(kMaxLeftovers + 1) * (kRegistrationPathSize + 64)];
  int length = std::snprintf(content, sizeof content, "Shmid=%d\nFile=%s\nStructures=%d\n",
                             segmentId, descriptorPath, structures);
  for (int i = 0; i < numKept && length > 0 && static_cast<std::size_t>(length) < sizeof content;
       ++i) {
    const PreviousRegistration& left = keptLeftovers[i];
    const int more = std::snprintf(content + length, sizeof content - length, "%s%d %d %s %lld\n",
                                   files::kLeftKey, left.shmid, left.structures, left.file,
                                   static_cast<long long>(left.endedAt));
    length = more < 0 ? -1 : length + more;
  }
  bool ok = length > 0 && static_cast<std::size_t>(length) < sizeof content &&
            replaceFile(path, content, static_cast<size_t>(length));
  if (!ok) logMessage("%s File cannot be created for writing: %s", path, std::strerror(errno));
  return ok;
}

int formatListenLine(char* out, std::size_t size, const ListenEntry* http, int numHttp,
                     const ListenEntry* ssl, int numSsl) {
  int length = std::snprintf(out, size, "%s", files::kListenKey);
  std::size_t used = length < 0 ? size : static_cast<std::size_t>(length);
  int total = numHttp + numSsl;
  for (int i = 0; i < total && used < size; ++i) {
    const ListenEntry& entry = i < numHttp ? http[i] : ssl[i - numHttp];
    // No comma after the last entry of the whole list.
    length = std::snprintf(out + used, size - used, i + 1 < total ? "%s:%d," : "%s:%d",
                           entry.address, entry.port);
    used = length < 0 ? size : used + static_cast<std::size_t>(length);
  }
  if (used >= size) return -1;
  return static_cast<int>(used);
}

int formatDescriptorContent(char* out, std::size_t size, const ServerIdentity& identity,
                            int32_t segmentId, const char* serverType, int32_t structures) {
  ListenEntry http[kMaxEndpoints];
  ListenEntry ssl[kMaxEndpoints];
  int numHttp = identity.numHttpPort < 0
                    ? 0
                    : (identity.numHttpPort > kMaxEndpoints ? kMaxEndpoints : identity.numHttpPort);
  int numSsl =
      identity.sslNumHttpPort < 0
          ? 0
          : (identity.sslNumHttpPort > kMaxEndpoints ? kMaxEndpoints : identity.sslNumHttpPort);
  for (int i = 0; i < numHttp; ++i)
    http[i] = {identity.http[i].ipAddressName, identity.http[i].httpPort};
  for (int i = 0; i < numSsl; ++i)
    ssl[i] = {identity.ssl[i].sslIpAddressName, identity.ssl[i].sslHttpPort};
  int used = formatListenLine(out, size, http, numHttp, ssl, numSsl);
  if (used < 0) return -1;
  int rest = std::snprintf(out + used, size - static_cast<std::size_t>(used),
                           "\nShmid=%d\nServer_Type=%s\nStructures=%d\n", segmentId, serverType,
                           structures);
  if (rest < 0 || static_cast<std::size_t>(used) + static_cast<std::size_t>(rest) >= size)
    return -1;
  return used + rest;
}

bool writeDescriptorFile(const char* path, const ServerIdentity& identity, int32_t segmentId,
                         const char* serverType, int32_t structures) {
  ErrnoKeeper keepErrno;
  char content[kDescriptorContentSize];
  int length =
      formatDescriptorContent(content, sizeof content, identity, segmentId, serverType, structures);
  bool ok = length > 0 && replaceFile(path, content, static_cast<size_t>(length));
  if (!ok) {
    // The reason after the path, so that a missing agent directory shows as such.
    const char* why = std::strerror(errno);
    if constexpr (kModule) {
      logMessage("cannot open %s File : %s", path, why);
    } else {
      logMessage("cannot open the file: %s: %s", path, why);
    }
  }
  return ok;
}

namespace {

// What registerSegment wrote last in this process image, for a hand-over (written at start-up,
// read at exit; a forked child inherits it).
struct Registered {
  int32_t pid;  // 0: nothing registered
  int32_t segmentId;
  int32_t structures;
  ServerModel model;
  char registrationPath[kRegistrationPathSize];
  // What the first descriptor file said: a hand-over writes the same under the new name.
  ServerIdentity identity;
};
Registered registered;

}  // namespace

void registerSegment(const ServerIdentity& identity, const char* serverRoot, int32_t creatorPid,
                     int32_t segmentId, int32_t structures, ServerModel model) {
  char descriptorPath[kRegistrationPathSize];
  char registrationPath[kRegistrationPathSize];
  if (!descriptorPathFor(creatorPid, descriptorPath, sizeof descriptorPath) ||
      !registrationPathFor(identity, serverRoot, registrationPath, sizeof registrationPath)) {
    logMessage("path too long for the registration of segment %d", segmentId);
    return;
  }
  removePreviousRegistration(registrationPath);
  writeRegistrationFile(registrationPath, segmentId, descriptorPath, structures);
  // The companion first: the agent takes a server's family when it finds its descriptor.
  writeFamilyFile(descriptorPath, segmentId, identity.serverFamily, registrationPath);
  // An extension segment no companion names can be found by no one, not even the next
  // start-up's removal: it goes at once, and counting goes on without it.
  const int32_t extension = extensionId.load();
  if (extension >= 0 && !writeExtensionFile(descriptorPath, segmentId, extension)) {
    removeExtensionSegment(/*detach=*/false);
  }
  writeDescriptorFile(descriptorPath, identity, segmentId, serverTypeName(model), structures);
  registered = Registered{creatorPid, segmentId, structures, model, {}, identity};
  std::memcpy(registered.registrationPath, registrationPath, sizeof registrationPath);
}

bool handOverRegistration(int32_t toPid) {
  ErrnoKeeper keepErrno;
  if (registered.pid <= 0 || toPid <= 0 || toPid == registered.pid) return false;
  char from[kRegistrationPathSize];
  char to[kRegistrationPathSize];
  if (!descriptorPathFor(registered.pid, from, sizeof from) ||
      !descriptorPathFor(toPid, to, sizeof to)) {
    return false;
  }
  // The companions first (the agent reads them when it finds a descriptor), then the new
  // name, the registration that points at it, and the old name: at every moment one
  // descriptor file names the segment.
  moveCompanionFiles(from, to);
  if (!writeDescriptorFile(to, registered.identity, registered.segmentId,
                           serverTypeName(registered.model), registered.structures)) {
    moveCompanionFiles(to, from);
    return false;
  }
  writeRegistrationFile(registered.registrationPath, registered.segmentId, to,
                        registered.structures);
  unlinkSystemFile(from);
  logMessage("segment %d handed over from process %d to %d", registered.segmentId, registered.pid,
             toPid);
  registered.pid = toPid;
  return true;
}

int32_t registrationHolder() {
  if (registered.pid <= 0) return 0;
  PreviousRegistration now;
  if (!readRegistrationFile(registered.registrationPath, &now) || !now.hasShmid ||
      now.shmid != registered.segmentId) {
    return 0;
  }
  return descriptorPid(now);
}

bool passRegistration(int32_t self, int32_t creator, int32_t toPid) {
  ErrnoKeeper keepErrno;
  if (registered.pid <= 0 || toPid <= 0) return false;
  // One hand-over at a time: the launcher's and its middle process's may race. The lock is the
  // agent's config directory itself (flock on a read-only descriptor): every process of the
  // server can take it, whatever user it runs as by now, and it never moves.
  char directory[kRegistrationPathSize];
  std::snprintf(directory, sizeof directory, "%s", agentDescriptorPrefix());
  if (char* slash = std::strrchr(directory, '/')) *slash = '\0';
  const int lock = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool locked = lock >= 0 && ::flock(lock, LOCK_EX) == 0;
  const int32_t holder = registrationHolder();
  bool passed = false;
  if (holder > 0 && holder != toPid && (holder == self || holder == creator)) {
    registered.pid = holder;
    passed = handOverRegistration(toPid);
  }
  if (locked) ::flock(lock, LOCK_UN);
  if (lock >= 0) rawClose(lock);
  return passed;
}

bool unlinkDescriptorOf(int32_t pid, int32_t segmentId) {
  ErrnoKeeper keepErrno;
  char path[kRegistrationPathSize];
  int32_t named = -1;
  if (pid <= 0 || !descriptorPathFor(pid, path, sizeof path)) return false;
  if (readRegisteredShmid(path, &named) != 1 || named != segmentId) return false;
  if (!unlinkSystemFile(path)) return false;
  unlinkCompanionFiles(path);
  return true;
}

}  // namespace vostrel
