// state_files.h -- where a server's registration file (.vostrel) and its
// endpoint/module file (.vostrel_info) live: the server root's logs/, or
// VOSTREL_STATE_DIR when the root has no writable logs/ (Debian's /etc/apache2).
//
// Header-only so the agent, the shim and the module name these files from one
// place. Pure; never allocates. The measuring processes take the setting once,
// at identification (server_root.h: stateDir), because some servers (nginx)
// start their workers with an emptied environment.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vostrel::files {

inline constexpr const char* kStateDirVariable = "VOSTREL_STATE_DIR";
inline constexpr const char* kRegistrationName = ".vostrel";
inline constexpr const char* kServerInfoName = ".vostrel_info";

// out = "<stateDir>/<name>" when stateDir is given and not empty, else
// "<serverRoot>logs/<name>" (serverRoot ends in '/'). False when it does not
// fit in `size` bytes.
inline bool serverStatePath(const char* serverRoot, const char* stateDir, const char* name,
                            char* out, std::size_t size) {
  int length = stateDir != nullptr && stateDir[0] != '\0'
                   ? std::snprintf(out, size, "%s/%s", stateDir, name)
                   : std::snprintf(out, size, "%slogs/%s", serverRoot, name);
  return length > 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace vostrel::files
