// nginx_conf.h -- reading of an nginx server: the main configuration
// (VOSTREL_SERVER_CONFIG, else rootDir + "conf/nginx.conf" or "nginx.conf")
// with its includes (globs, relative to the main file's directory), the
// "listen" lines of every http server block (address, port, [::], ssl;
// default_server, http2 and the other flags ignored; a block without one
// listens on *:80), the "user" line and worker_processes.
//
// nginx runs the iPlanet 6 process model: the master listens, the workers
// accept and attach, so the identification sets webServerType 2 before the reading (its table
// in server_info.cc). Called only inside the
// single run of getWebServerInfo() (shim).
#pragma once

#include "common/base/server_identity.h"

namespace vostrel {

// `start` is the identity found so far (root, state directory, family); the answer is it
// completed with what the configuration says.
ServerIdentity getNginxConfigInfo(const ServerIdentity& start);

}  // namespace vostrel
