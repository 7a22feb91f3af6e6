// tls_mode.cc -- the TLS metering mode and its companion file for the agent.
#include "shim/tls_mode.h"

#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/layout/agent_files.h"
#include "common/layout/errno_keeper.h"
#include "common/segment/adapter_log.h"
#include "common/segment/ownership.h"
#include "common/segment/system_file.h"

namespace vostrel {

std::atomic<uint8_t> tls_detail::bytesOnly{0};

namespace {

constexpr const char* kVariable = "VOSTREL_TLS";

int findLibssl(dl_phdr_info* info, size_t, void* found) {
  const char* name = info->dlpi_name;
  if (name != nullptr && std::strstr(name, "/libssl.so") != nullptr) {
    *static_cast<bool*>(found) = true;
    return 1;
  }
  return 0;
}

}  // namespace

const char* tlsModeName() { return tlsPlaintextMode() ? "plaintext" : "bytes"; }

void startTlsMode(bool sslEndpoints) {
  const char* value = std::getenv(kVariable);
  bool bytes = false;
  if (value != nullptr && std::strcmp(value, "bytes") == 0) {
    bytes = true;
  } else if (value != nullptr && std::strcmp(value, "plaintext") != 0) {
    logMessage("%s=%.64s is neither plaintext nor bytes: plaintext", kVariable, value);
  }
  tls_detail::bytesOnly.store(bytes ? 1 : 0, std::memory_order_relaxed);
  if (!sslEndpoints || bytes) return;
  bool found = false;
  dl_iterate_phdr(&findLibssl, &found);
  if (found) {
    logMessage("TLS: SSL connections metered through libssl (%s=plaintext)", kVariable);
  } else {
    logMessage(
        "TLS: no libssl.so in the process at start-up: SSL connections count in bytes only "
        "unless it is loaded later (a TLS library linked in statically, or another one, is not "
        "seen)");
  }
}

bool tlsModeFilePath(const char* descriptorPath, char* out, std::size_t size) {
  int length = std::snprintf(out, size, "%s%s", descriptorPath, files::kTlsModeSuffix);
  return length > 0 && static_cast<std::size_t>(length) < size;
}

void writeTlsModeFile(const char* descriptorPath, int32_t shmid) {
  ErrnoKeeper keepErrno;
  char path[4096];
  char content[64];
  int length = std::snprintf(content, sizeof content, "Shmid=%d\nTls=%s\n", shmid, tlsModeName());
  if (!tlsModeFilePath(descriptorPath, path, sizeof path) || length <= 0) {
    return;
  }
  char why[256];
  int fd =
      openSystemFile(path, O_WRONLY | O_CREAT | O_TRUNC, kRegistrationFileMode, why, sizeof why);
  if (fd < 0) {
    printErrorMsg(why);
    return;
  }
  applyFileOwnership(fd, kRegistrationFileMode);
  // Raw calls: inside the shim write and close are our own hooks.
  bool ok = syscall(SYS_write, fd, content, static_cast<size_t>(length)) == length;
  syscall(SYS_close, fd);
  if (!ok) logMessage("cannot write %s", path);
}

}  // namespace vostrel
