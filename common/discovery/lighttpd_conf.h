// lighttpd_conf.h -- reading of a lighttpd server: the main configuration
// (VOSTREL_SERVER_CONFIG, else rootDir + "conf/lighttpd.conf" or
// "lighttpd.conf") with its includes (globs, relative to the main file's
// directory; include_shell is never run), server.port and server.bind (the
// main socket), every $SERVER["socket"] block, ssl.engine at top level and in
// those blocks, server.username/groupname and server.max-worker.
//
// lighttpd is one process that listens and accepts (webServerType 1, as the
// identification sets it before the reading), or, with server.max-worker above
// 0, a master whose forked workers accept (the iPlanet 6 model, webServerType 2). Called only
// inside the single run of getWebServerInfo() (shim).
#pragma once

#include "common/base/server_identity.h"

namespace vostrel {

// `start` is the identity found so far (root, state directory, family); the answer is it
// completed with what the configuration says.
ServerIdentity getLighttpdConfigInfo(const ServerIdentity& start);

}  // namespace vostrel
