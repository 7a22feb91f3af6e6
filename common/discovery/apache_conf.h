// apache_conf.h -- the Apache configuration reader: endpoints, SSL endpoints,
// process limit and worker identity from rootDir + "conf/httpd.conf", the
// process model from the module name file ".vostrel_info" (state_files.h) or,
// without it, from the configuration's "LoadModule mpm_*_module" line.
//
// With VOSTREL_SERVER_CONFIG the named file is read as the installed server
// reads it (apache_walk.h: includes, sections, ${NAME}), every active virtual
// host counts, "Listen ... https" is an SSL endpoint, MaxRequestWorkers is the
// limit and PidFile is kept (server_root.h). Without it nothing differs from
// the root layout. Called only inside the single run of getWebServerInfo(),
// keeps no state of its own.
#pragma once

#include <cstdio>

#include "common/base/server_identity.h"

namespace vostrel {

// The deliverable's reader: the shim's (with the IBM HTTP Server handling
// when isIBMHTTPserver is 1) or, in the module build, the module's (the
// argument is ignored). `start` is the identity found so far (root, state
// directory); the answer is it completed with what the configuration says.
ServerIdentity getApacheConfigInfo(const ServerIdentity& start, int isIBMHTTPserver);

// Either variant explicitly, for tests and the fuzz target of the other build.
ServerIdentity getApacheConfigInfoShim(const ServerIdentity& start, int isIBMHTTPserver);
ServerIdentity getApacheConfigInfoModule(const ServerIdentity& start);

// Reads one virtual-host block: `line` (kLineBufferSize bytes) holds its
// "<VirtualHost" line; reads up to and including the closing line. Adds the
// SSL (and, in the shim, "SSLDisable") entries of the block to `identity`.
void getSSLWebSites(ServerIdentity& identity, FILE* config, char* line);

// Skips an SSL define section whose opening line was just read, through its
// matching closing line (nested sections included).
void ignoreSSLdirectives(FILE* config);

}  // namespace vostrel
