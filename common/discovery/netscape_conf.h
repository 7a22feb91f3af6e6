// netscape_conf.h -- reading of Netscape Enterprise / iPlanet 4 and iPlanet 6
// servers: config/magnus.conf, the config/server.xml test and the iPlanet 6
// endpoint list in logs/.vostrel_info.
//
// Called only inside the single run of getWebServerInfo() (shim); not thread-safe beyond that.
#pragma once

#include "common/base/server_identity.h"

namespace vostrel {

// `start` completed with numSemaphores, maxNumProcess, the worker user, the family and the
// endpoint(s) of a Netscape-family server; sets webServerType to kAttachingWorkers for iPlanet 6.
ServerIdentity getNetscapeConfigInfo(const ServerIdentity& start);

// Reads the iPlanet 6 endpoint lines "flag#address:port" of
// rootDir + "logs/.vostrel_info" (or the state directory's) into the identity's tables.
void getIplanet6Endpoints(ServerIdentity& identity);

}  // namespace vostrel
