// shim_exec.cc -- the exec hooks: a measured server's master that runs its own program again
// (a binary upgrade: nginx's USR2) passes the shim and its settings to the new program when the
// environment it passes lacks them; nothing else of the call changes.
//
// The settings are copied from the environment the process started with, by the constructor
// (no hooked call there: only reads of `environ` and copies into static storage), since the
// server may replace its own environment before it execs. The hooks may run in a child just
// forked from a threaded process: they allocate nothing and take no lock, and the environment
// they pass is built on the stack.
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/process_state.h"
#include "shim/real_calls.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only
                        // under _GNU_SOURCE

namespace vostrel {
namespace {

// Variables the shim reads, by exact name or (ending in '_') by prefix.
constexpr const char* kCarried[] = {"LD_PRELOAD",     "WEB_SERVER", "WEB_SERVER_ROOT",
                                    "NUM_SEMAPHORES", "SSL_FACTOR", "REQUEST_INTERVAL",
                                    "VOSTREL_"};

constexpr int kMaxSettings = 32;
constexpr std::size_t kSettingsSize = 16384;
constexpr int kMaxPassed = 1024;  // entries of an environment the hook extends; more: unchanged

char settingsText[kSettingsSize];
char* settings[kMaxSettings];
int settingCount = 0;

// The length of the name of "NAME=value".
std::size_t nameLength(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals == nullptr ? std::strlen(entry) : static_cast<std::size_t>(equals - entry);
}

bool isCarried(const char* entry) {
  const std::size_t length = nameLength(entry);
  for (const char* name : kCarried) {
    const std::size_t wanted = std::strlen(name);
    const bool prefix = name[wanted - 1] == '_';
    if (prefix ? length > wanted && std::strncmp(entry, name, wanted) == 0
               : length == wanted && std::strncmp(entry, name, wanted) == 0) {
      return true;
    }
  }
  return false;
}

__attribute__((constructor)) void keepShimSettings() {
  std::size_t used = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!isCarried(*entry) || settingCount == kMaxSettings) continue;
    const std::size_t size = std::strlen(*entry) + 1;
    if (used + size > kSettingsSize) continue;
    std::memcpy(settingsText + used, *entry, size);
    settings[settingCount++] = settingsText + used;
    used += size;
  }
}

// Whether `envp` has a variable named like `entry`.
bool hasVariable(char* const* envp, const char* entry) {
  const std::size_t length = nameLength(entry);
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (nameLength(*e) == length && std::strncmp(*e, entry, length) == 0) return true;
  }
  return false;
}

// A process of a measured server that has measured no connection itself: its master, or a
// child the master forked to exec (nginx execs its new binary from one; the master itself may
// be the child the launcher forked when it daemonized). A worker's execs stay as they are.
bool isMeasuredMaster() {
  if (!vostrelShimEnabled.load(std::memory_order_acquire)) return false;
  if (creatorPid.load(std::memory_order_relaxed) <= 0) return false;
  return currentPid.load(std::memory_order_relaxed) != static_cast<int32_t>(::getpid());
}

// Whether `path` names the program this process runs (after an upgrade on disk, the running
// one reads as "<path> (deleted)").
bool runsOwnProgram(const char* path) {
  char own[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0) return false;
  own[length] = '\0';
  constexpr const char kDeleted[] = " (deleted)";
  const std::size_t ownLength = static_cast<std::size_t>(length);
  if (ownLength > sizeof kDeleted - 1 &&
      std::strcmp(own + ownLength - (sizeof kDeleted - 1), kDeleted) == 0) {
    own[ownLength - (sizeof kDeleted - 1)] = '\0';
  }
  char target[PATH_MAX];
  if (::realpath(path, target) == nullptr) return false;
  return std::strcmp(own, target) == 0;
}

// `envp` with the kept settings it lacks appended, into `out` (kMaxPassed + kMaxSettings + 1
// entries); `envp` itself when nothing is missing or it is too long to extend.
char* const* withSettings(char* const* envp, char** out) {
  int count = 0;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (count == kMaxPassed) return envp;
    out[count++] = *e;
  }
  const int given = count;
  for (int i = 0; i < settingCount; ++i) {
    if (!hasVariable(envp, settings[i])) out[count++] = settings[i];
  }
  if (count == given) return envp;
  out[count] = nullptr;
  return out;
}

template <class Exec>
int execWithSettings(const char* path, char* const* envp, Exec exec) {
  char* extended[kMaxPassed + kMaxSettings + 1];
  const int saved = errno;
  char* const* passed = envp;
  if (path != nullptr && settingCount > 0 && isMeasuredMaster() && runsOwnProgram(path)) {
    passed = withSettings(envp, extended);
  }
  errno = saved;
  return exec(passed);
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) int execve(const char* path, char* const argv[],
                                                  char* const envp[]) noexcept {
  VOSTREL_REAL_OR_FAIL(real, execve);
  return vostrel::execWithSettings(path, envp,
                                   [&](char* const* passed) { return real(path, argv, passed); });
}

__attribute__((visibility("default"))) int execv(const char* path, char* const argv[]) noexcept {
  VOSTREL_REAL_OR_FAIL(real, execv);
  VOSTREL_REAL_OR_FAIL(realWithEnvironment, execve);
  return vostrel::execWithSettings(path, environ, [&](char* const* passed) {
    return passed == environ ? real(path, argv) : realWithEnvironment(path, argv, passed);
  });
}

}  // extern "C"
