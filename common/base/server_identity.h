// server_identity.h -- who the measured server is, as one value: its root, its HTTP and SSL
// listen endpoints, its process limits, the user and group of its workers and the family the
// agent names it by. Each configuration reader (common/discovery/) returns one; the
// identification (common/discovery/server_info.h) keeps it as the process's one copy,
// serverIdentity (process_state.h), which the segment code is given and the hooks read.
//
// Thread-safety: written only while getWebServerInfo() runs (once per process image), read-only
// afterwards; a forked child inherits it. Constant-initialised: no static constructor runs.
#pragma once

#include <cstdint>

namespace vostrel {

inline constexpr int kMaxEndpoints = 10;
inline constexpr int kAddressTextSize = 50;  // 49 characters and the NUL
inline constexpr int kRootDirSize = 1024;
inline constexpr int kWorkerNameSize = 256;
inline constexpr int kServerFamilySize = 32;

// ibmPortFlag values: an ordinary entry, and one from a virtual host with "SSLDisable".
inline constexpr int32_t kOrdinaryPortFlag = -1;
inline constexpr int32_t kSslDisabledPortFlag = 3;

struct HttpEndpoint {
  int32_t httpPort = 0;                       // host byte order
  uint32_t ipAddress = 0;                     // network byte order
  char ipAddressName[kAddressTextSize] = {};  // text as configured
  int32_t ibmPortFlag = kOrdinaryPortFlag;
};

// The same shape without the mark.
struct SslEndpoint {
  int32_t sslHttpPort = 0;  // kAnyPort (endpoints.h) matches every port
  uint32_t sslIpAddress = 0;
  char sslIpAddressName[kAddressTextSize] = {};
};

struct ServerIdentity {
  char rootDir[kRootDirSize] = {};  // server root ending in '/'; empty before the run

  // Entries 0 .. numHttpPort-1 and 0 .. sslNumHttpPort-1, in the order found.
  HttpEndpoint http[kMaxEndpoints] = {};
  int32_t numHttpPort = 0;
  SslEndpoint ssl[kMaxEndpoints] = {};
  int32_t sslNumHttpPort = 0;

  int32_t maxNumProcess = 1;
  int32_t numSemaphores = -1;  // -1 when NUM_SEMAPHORES is not set

  // The user and group the server's workers run as, empty when not configured: Apache
  // "User"/"Group" (with ${NAME} expanded from the environment), the Netscape "User" line of
  // config/magnus.conf, nginx's "user", lighttpd's server.username/groupname.
  char workerUser[kWorkerNameSize] = {};
  char workerGroup[kWorkerNameSize] = {};

  // VOSTREL_STATE_DIR as identification found it (empty: the root's logs/); taken with the
  // root so that workers with an emptied environment still know it.
  char stateDir[kRootDirSize] = {};

  // The server's pid file as an installed Apache configuration names it ("PidFile", expanded,
  // relative to ServerRoot); empty: rootDir + "logs/httpd.pid".
  char serverPidFile[kRootDirSize] = {};

  // The family the identification found, as the agent names it ("apache2-event", "nginx",
  // "iplanet6", ...); empty until then.
  char serverFamily[kServerFamilySize] = {};
};

}  // namespace vostrel
