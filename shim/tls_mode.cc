// tls_mode.cc -- the TLS metering mode and its companion file for the agent.
#include "shim/tls_mode.h"

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/layout/agent_files.h"
#include "common/segment/registration.h"

namespace vostrel {

std::atomic<bool> tls_detail::bytesOnly{false};

namespace {

constexpr const char* kVariable = "VOSTREL_TLS";

int findLibssl(dl_phdr_info* info, size_t, void* found) {
  const char* name = info->dlpi_name;
  // The leading slash ties the match to the start of a file name: /usr/lib/libssl.so.3 matches, a
  // bare libssl.so does not.
  if (name != nullptr && std::strstr(name, "/libssl.so") != nullptr) {
    *static_cast<bool*>(found) = true;
    // A nonzero result ends dl_iterate_phdr's walk at the first match.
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
  tls_detail::bytesOnly.store(bytes, std::memory_order_relaxed);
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

void writeTlsModeFile(const char* descriptorPath, int32_t shmid) {
  char content[64];
  int length = std::snprintf(content, sizeof content, "%s%d\n%s%s\n", files::kShmidKey, shmid,
                             files::kTlsKey, tlsModeName());
  writeCompanionFile(descriptorPath, files::kTlsModeSuffix, content, length, "TLS mode");
}

}  // namespace vostrel
