// adapter_log.cc -- the adapter log: one open descriptor per process, one
// write(2) per line, so lines of different processes never mix.
#include "common/base/adapter_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/base/agent_dir.h"
#include "common/base/errno_keeper.h"
#include "common/base/system_file.h"
#include "common/base/variant.h"

namespace vostrel {
namespace {

constexpr mode_t kLogMode = 0660;

pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;  // mt5
std::atomic<int> logFd{-1};                           // changed under logLock
std::atomic<LogOwnershipHook> ownershipHook{nullptr};
[[maybe_unused]] pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;
std::atomic<pid_t> ownTableThread{0};  // the thread of logFromOwnDescriptorTable, 0: none

// A child forked while another thread logged must not inherit a held lock. Its only thread is
// the forking one, which shares the table it was forked with.
[[maybe_unused]] void resetLockInChild() {
  pthread_mutex_init(&logLock, nullptr);
  ownTableThread.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] void installForkHandler() { pthread_atfork(nullptr, nullptr, resetLockInChild); }

// Raw system calls: inside the shim, write(2) is our own hook.
ssize_t rawWrite(int fd, const void* data, size_t length) {
  return syscall(SYS_write, fd, data, length);
}

bool inOwnDescriptorTable() {
  const pid_t own = ownTableThread.load(std::memory_order_relaxed);
  return own != 0 && own == ::gettid();
}

int openLog() {
  const char* path = agentLogPath();
  struct stat before;
  bool existed = ::lstat(path, &before) == 0;
  // The logs directory is writable by the agent's group: whatever was
  // planted there (FIFO, link, device) is refused, never waited on.
  char why[kSystemFileReasonSize];
  int fd = openSystemFile(path, O_WRONLY | O_APPEND | O_CREAT, kLogMode, why, sizeof why);
  if (fd < 0) {
    char line[kMessageSize + kSystemFileReasonSize + 64];
    int length =
        std::snprintf(line, sizeof line, "Log file %s could not be opened: %s\n", path, why);
    if (length > 0) rawWrite(STDERR_FILENO, line, std::strlen(line));
    return -1;
  }
  if (!existed) {
    ::fchmod(fd, kLogMode);  // exact bits whatever the umask
    if (LogOwnershipHook hook = ownershipHook.load()) hook(fd);
  }
  return fd;
}

}  // namespace

int formatLogLine(char* out, int size, int day, int month, int year, int hour, int minute,
                  int second, const char* text) {
  int length =
      std::snprintf(out, static_cast<size_t>(size), "%02d/%02d/%04d %02d:%02d:%02d  %.1023s\n", day,
                    month, year, hour, minute, second, text);
  if (length >= size) length = size - 1;
  return length;
}

void printErrorMsg(const char* text) {
  ErrnoKeeper keepErrno;
  time_t now = ::time(nullptr);
  struct tm fields;
  if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &fields) == nullptr) {
    return;
  }
  char line[kMessageSize + 64];
  int length =
      formatLogLine(line, sizeof line, fields.tm_mday, fields.tm_mon + 1, fields.tm_year + 1900,
                    fields.tm_hour, fields.tm_min, fields.tm_sec, text == nullptr ? "" : text);
  // The module runs in one thread per process and takes no lock.
  if constexpr (!kModule) {
    pthread_once(&forkHandlerOnce, installForkHandler);
    pthread_mutex_lock(&logLock);
  }
  if (inOwnDescriptorTable()) {
    if (int own = openLog(); own >= 0) {
      if (length > 0) rawWrite(own, line, static_cast<size_t>(length));
      syscall(SYS_close, own);  // not the close hook: the number is no server's
    }
  } else {
    int fd = logFd.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = openLog();
      logFd.store(fd, std::memory_order_relaxed);
    }
    if (fd >= 0 && length > 0) rawWrite(fd, line, static_cast<size_t>(length));
  }
  if constexpr (!kModule) pthread_mutex_unlock(&logLock);
}

void logMessage(const char* format, ...) {
  char message[kMessageSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  printErrorMsg(message);
}

void logFromOwnDescriptorTable() {
  if constexpr (!kModule) pthread_once(&forkHandlerOnce, installForkHandler);
  ownTableThread.store(::gettid(), std::memory_order_relaxed);
}

void setLogOwnershipHook(LogOwnershipHook hook) { ownershipHook.store(hook); }

void forgetLogDescriptor(unsigned first, unsigned last) {
  int fd = logFd.load(std::memory_order_relaxed);
  if (fd < 0 || static_cast<unsigned>(fd) < first || static_cast<unsigned>(fd) > last) return;
  if constexpr (!kModule) pthread_mutex_lock(&logLock);
  int expected = fd;
  logFd.compare_exchange_strong(expected, -1, std::memory_order_relaxed);
  if constexpr (!kModule) pthread_mutex_unlock(&logLock);
}

}  // namespace vostrel
