// server_config.cc -- the main configuration file of the server being read.
#include "common/discovery/server_config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/discovery/server_root.h"

namespace vostrel {

// Settles which file is a server's main configuration and which directory a path lies in. The
// environment setting wins outright; the defaults are probed only without it.
bool serverConfigNamed() {
  const char* named = std::getenv(kServerConfigVariable);
  return named != nullptr && named[0] != '\0';
}

bool serverConfigPath(const char* rootDir, const char* const* defaults, char* out, int size) {
  int length = -1;
  if (serverConfigNamed()) {
    const char* named = std::getenv(kServerConfigVariable);
    length = std::snprintf(out, static_cast<size_t>(size), "%s%s", named[0] == '/' ? "" : rootDir,
                           named);
    return length >= 0 && length < size;
  }
  for (const char* const* name = defaults; *name != nullptr; ++name) {
    length = std::snprintf(out, static_cast<size_t>(size), "%s%s", rootDir, *name);
    if (length >= 0 && length < size && ::access(out, R_OK) == 0) return true;
  }
  length = std::snprintf(out, static_cast<size_t>(size), "%s%s", rootDir, defaults[0]);
  return length >= 0 && length < size;
}

void directoryOf(const char* path, char* out, int size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(out, static_cast<size_t>(size), "./");
    return;
  }
  std::snprintf(out, static_cast<size_t>(size), "%.*s", static_cast<int>(slash - path + 1), path);
}

}  // namespace vostrel
