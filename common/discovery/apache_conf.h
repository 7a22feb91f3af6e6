// apache_conf.h -- the Apache configuration reader: endpoints, SSL endpoints,
// process limit and worker identity from rootDir + "conf/httpd.conf", the
// process model from rootDir + "logs/.vostrel_info".
//
// Called only inside the single run of getWebServerInfo(), after rootDir and
// the empty tables exist; keeps no state of its own. Not a full Apache parser:
// Include is not followed.
#pragma once

#include <cstdio>

namespace vostrel {

// The deliverable's reader: the shim's (with the IBM HTTP Server handling
// when isIBMHTTPserver is 1) or, in the module build, the module's (the
// argument is ignored).
void getApacheConfigInfo(int isIBMHTTPserver);

// Either variant explicitly, for tests and the fuzz target of the other build.
void getApacheConfigInfoShim(int isIBMHTTPserver);
void getApacheConfigInfoModule();

// Reads one virtual-host block: `line` (kLineBufferSize bytes) holds its
// "<VirtualHost" line; reads up to and including the closing line. Adds the
// SSL (and, in the shim, "SSLDisable") entries of the block.
void getSSLWebSites(FILE* config, char* line);

// Skips an SSL define section whose opening line was just read, through its
// matching closing line (nested sections included).
void ignoreSSLdirectives(FILE* config);

}  // namespace vostrel
