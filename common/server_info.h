// server_info.h -- identifies the web server a process runs in: its family,
// root, process limit, worker identity and listen endpoints.
//
// Thread-safety: getWebServerInfo() runs its body once per process image and
// is called by the listen hook and, on iPlanet 6, by the accept hook under the
// accept lock; nothing here locks. The values below are written only during
// that run and read-only afterwards. A forked child inherits them and the set
// guard.
#pragma once

#include <cstdint>

namespace vostrel {

inline constexpr int kRootDirSize = 1024;
inline constexpr int kWorkerNameSize = 256;

// Reads WEB_SERVER, WEB_SERVER_ROOT and the server's configuration and fills
// the endpoint tables (common/endpoints.h), webServerType, maxNumProcess,
// numSemaphores, requestInterval and the worker identity. The once-only guard
// is set first, so a call that stops at a missing variable also uses the run.
// The module's copy takes the root from webserverRoot or WEB_SERVER_ROOT and
// does not read WEB_SERVER.
void getWebServerInfo();

extern char rootDir[kRootDirSize];  // server root ending in '/'; empty before the run
extern int32_t maxNumProcess;       // 1 at load
extern int32_t numSemaphores;       // -1 when NUM_SEMAPHORES is not set

// The user and group the server's workers run as, empty when not configured:
// Apache "User"/"Group" (with ${NAME} expanded from the environment), the
// Netscape "User" line of config/magnus.conf.
extern char workerUser[kWorkerNameSize];
extern char workerGroup[kWorkerNameSize];

// Module only: the server root found by the module's start-up, set before it
// calls getWebServerInfo(); empty means "not set".
extern char webserverRoot[kRootDirSize];

// Room for rootDir followed by any of the server's relative file names.
inline constexpr int kServerPathSize = kRootDirSize + 64;

// out = rootDir + relative; false when it does not fit in `size` bytes.
bool serverFilePath(char* out, int size, const char* relative);

// Clears the once-guard, the tables and every value above (and webServerType,
// requestInterval) so a test can run the identification again in the same
// process. Tests only.
void resetServerInfoForTests();

}  // namespace vostrel
