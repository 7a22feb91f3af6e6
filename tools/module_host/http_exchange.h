// http_exchange.h -- one HTTP exchange of the host program: reading a
// request, building the request record, choosing and sending the response.
//
// Responses are chosen by the request, so tests can ask for any status,
// length and "Vo-Status" they need:
//   /status/NNN...      status NNN
//   /vo/VALUE...        status 200 with "Vo-Status: VALUE"
//   query status=NNN    status NNN
//   query vo=VALUE      "Vo-Status: VALUE" (may be empty)
//   query body=N        a body of N bytes (default 3)
//   query length=header "Content-Length" sent (default); clength = N
//   query length=none   no "Content-Length"; the close ends the body
//   query length=computed  clength = N but no header and no body sent
//   query announce=V    "Content-Length: V" whatever the body (clength V)
//   query clength=N     clength N, whatever else was chosen
//   query delay=MS      waits before answering
// Every response names the child that served it ("Served-By: <pid>").
// A HEAD request gets the headers only. A request line that cannot be parsed
// gets 400 and, as a real server does, reaches only the logging hook.
#pragma once

#include <string>

#include "module/apache13.h"
#include "tools/module_host/apache13_host.h"

namespace vostrel::host {

struct Exchange {
  table headersIn;
  table headersOut;
  std::string unparsedUri;
  request_rec record{};
  bool parsed = false;  // the request line was well formed
  std::string method;
  int delayMilliseconds = 0;
  long bodyBytes = 0;
  bool sendBody = true;
};

// Reads the request head from `fd` (up to 16 KiB or a blank line); false when
// the peer sent nothing.
bool readRequest(int fd, Exchange& exchange);

// Chooses the response for a parsed (or unparsable) request and fills the
// record's status, clength and headers_out.
void chooseResponse(Exchange& exchange);

// Sends the response and sets the record's bytes_sent.
void sendResponse(int fd, Exchange& exchange);

}  // namespace vostrel::host
