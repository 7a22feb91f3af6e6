// netscape_conf.h -- reading of Netscape Enterprise / iPlanet 4 and iPlanet 6
// servers: config/magnus.conf, the config/server.xml test and the iPlanet 6
// endpoint list in logs/.vostrel_info.
//
// Called only inside the single run of getWebServerInfo() (shim), after
// rootDir and the empty tables exist; not thread-safe beyond that.
#pragma once

namespace vostrel {

// Reads numSemaphores, maxNumProcess, the worker user and the endpoint(s) of
// a Netscape-family server; sets webServerType to kAttachingWorkers for iPlanet 6.
void getNetscapeConfigInfo();

// Reads the iPlanet 6 endpoint lines "flag#address:port" of
// rootDir + "logs/.vostrel_info" into the tables.
void getIplanet6Endpoints();

}  // namespace vostrel
