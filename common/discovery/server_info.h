// server_info.h -- identifies the web server a process runs in: its family,
// root, process limit, worker identity and listen endpoints.
//
// Thread-safety: getWebServerInfo() runs its body once per process image and
// is called by the listen hook and, on iPlanet 6, by the accept hook under the
// accept lock; nothing here locks. The values of server_root.h are written only during
// that run and read-only afterwards. A forked child inherits them and the set
// guard.
#pragma once

#include "common/discovery/server_root.h"

namespace vostrel {

// Reads WEB_SERVER ("apache", "ibm_apache", "netscape", "nginx", "lighttpd";
// any other name is read as Apache), WEB_SERVER_ROOT and the server's
// configuration: the chosen reader returns the server's identity (endpoints,
// limits, worker user and group; common/base/server_identity.h), kept as the
// process's one serverIdentity, and sets webServerType and requestInterval. The once-only guard
// is set first, so a call that stops at a missing variable also uses the run.
// The module's copy takes the root from moduleServerRoot() or WEB_SERVER_ROOT and
// does not read WEB_SERVER.
void getWebServerInfo();

// Clears the once-guard, the tables and every value of server_root.h (and webServerType,
// requestInterval) so a test can run the identification again in the same
// process. Tests only.
void resetServerInfoForTests();

}  // namespace vostrel
