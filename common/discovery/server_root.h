// server_root.h -- the server root and the values the configuration readers learn
// about the server (process limit, worker identity), below the readers and the
// identification that chooses among them.
//
// Thread-safety: written only while getWebServerInfo() runs (once per process image),
// read-only afterwards; a forked child inherits them.
#pragma once

#include <cstdint>

namespace vostrel {

inline constexpr int kRootDirSize = 1024;
inline constexpr int kWorkerNameSize = 256;

extern char rootDir[kRootDirSize];  // server root ending in '/'; empty before the run
extern int32_t maxNumProcess;       // 1 at load
extern int32_t numSemaphores;       // -1 when NUM_SEMAPHORES is not set

// The user and group the server's workers run as, empty when not configured:
// Apache "User"/"Group" (with ${NAME} expanded from the environment), the
// Netscape "User" line of config/magnus.conf.
extern char workerUser[kWorkerNameSize];
extern char workerGroup[kWorkerNameSize];

// VOSTREL_STATE_DIR as identification found it (empty: the root's logs/);
// taken with the root so that workers with an emptied environment still know it.
extern char stateDir[kRootDirSize];

// The server's pid file as an installed Apache configuration names it
// ("PidFile", expanded, relative to ServerRoot); empty: rootDir + "logs/httpd.pid".
extern char serverPidFile[kRootDirSize];

// Module only: the server root found by the module's start-up, set before it
// calls getWebServerInfo(); empty means "not set".
extern char webserverRoot[kRootDirSize];

// The family the identification found, as the agent names it ("apache2-event", "nginx",
// "iplanet6", ...); empty until then.
inline constexpr int kServerFamilySize = 32;
extern char serverFamily[kServerFamilySize];
void setServerFamily(const char* name);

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
