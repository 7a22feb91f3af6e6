// request_hooks.h -- the module's request and child hooks: counting each
// request in slot 0 when the server has read it and when it logs it.
//
// Thread-safety: an Apache 1.3 child serves one request at a time in one
// thread; the hooks take no lock and are not meant to run concurrently.
#pragma once

#include "module/apache13.h"

namespace vostrel {

// After the request line and headers are read: connection, request, open
// connection; the site and categories of the request. Always DECLINED.
int onPostRead(request_rec* r);

// When the request is logged: status class, errors, bytes, response time;
// flushes every requestInterval logged requests. Always DECLINED.
int onLog(request_rec* r);

void onChildInit(server_rec* server, pool* childPool);
void onChildExit(server_rec* server, pool* childPool);

}  // namespace vostrel
