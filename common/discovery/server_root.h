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

// The values themselves are a ServerIdentity's (server_identity.h): the one a reader fills and
// returns.

// Module only: the server root found by the module's start-up, kept before it calls
// getWebServerInfo(); "" means "not set". keepModuleServerRoot copies `root` whole, or refuses
// (false, nothing kept) when it does not fit with the '/' the paths below it need, since a cut
// path would name another directory.
bool keepModuleServerRoot(const char* root);
const char* moduleServerRoot();

// identity.serverFamily = name.
void setServerFamily(ServerIdentity& identity, const char* name);

// numSemaphores from NUM_SEMAPHORES (its leading digits); -1, logged, when it is not set.
void readNumSemaphores(ServerIdentity& identity);

// Room for rootDir followed by any of the server's relative file names.
inline constexpr int kServerPathSize = kRootDirSize + 64;

// rootDir = root with a '/' appended when missing ("" becomes "/"), and stateDir from
// VOSTREL_STATE_DIR. A root or state directory that does not fit is refused (logged)
// rather than cut, which would name other files.
bool setRootDir(ServerIdentity& identity, const char* root);

// out = identity.rootDir + relative; false when it does not fit in `size` bytes.
bool serverFilePath(const ServerIdentity& identity, char* out, int size, const char* relative);

// Clears the process's serverIdentity values above and the module's root. Tests only (through
// resetServerInfoForTests).
void clearServerRoot();

}  // namespace vostrel
