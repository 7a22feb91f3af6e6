// server_root.h -- the server root and the values the configuration readers learn
// about the server (process limit, worker identity), below the readers and the
// identification that chooses among them.
//
// Thread-safety: written only while getWebServerInfo() runs (once per process image),
// read-only afterwards; a forked child inherits them.
#pragma once

#include <cstdint>

#include "common/base/process_state.h"

namespace vostrel {

// The values themselves are serverIdentity's (server_identity.h).

// Module only: the server root found by the module's start-up, set before it
// calls getWebServerInfo(); empty means "not set".
extern char webserverRoot[kRootDirSize];

// serverIdentity.serverFamily = name.
void setServerFamily(const char* name);

// numSemaphores from NUM_SEMAPHORES (its leading digits); -1, logged, when it is not set.
void readNumSemaphores();

// Room for rootDir followed by any of the server's relative file names.
inline constexpr int kServerPathSize = kRootDirSize + 64;

// rootDir = root with a '/' appended when missing ("" becomes "/"), and stateDir from
// VOSTREL_STATE_DIR. A root or state directory that does not fit is refused (logged)
// rather than cut, which would name other files.
bool setRootDir(const char* root);

// out = rootDir + relative; false when it does not fit in `size` bytes.
bool serverFilePath(char* out, int size, const char* relative);

// Clears every value above. Tests only (through resetServerInfoForTests).
void clearServerRoot();

}  // namespace vostrel
