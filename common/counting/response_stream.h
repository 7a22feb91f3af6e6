// response_stream.h -- the response side of a connection's framing (http_stream.h): each
// status line and head found, interim heads included, and the body stepped over by its framing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/counting/http_stream.h"

namespace vostrel {

// Scans response bytes. After kResponseHead with a final status (200 or more) the caller says
// whether the request had no body to expect (HEAD) with beginResponseBody; interim heads
// (1xx but 101) return to waiting for the next status line by themselves, and 101 makes the
// scan bytes only (responseBytesOnly answers true after that kResponseHead). A response that does
// not start with "HTTP" or breaks its own framing gives kFramingLost.
StreamStep scanResponseBytes(ResponseScan& scan, const char* data, size_t length);

// Starts the body of a final response; answers true when it has none (so it has ended).
bool beginResponseBody(ResponseScan& scan, bool requestWasHead);

enum class SkipResult : uint8_t { kInside, kEnded, kLost };
// Accounts for `length` response bytes not shown (a file sent by sendfile): inside a body they
// are stepped over (kEnded when that ends it); before any byte of a response they are ignored
// (kInside); anywhere else framing is lost (kLost, the scan then waits for a status line).
SkipResult skipResponseBytes(ResponseScan& scan, uint64_t length);

// True while the scan waits for the first byte of a response.
bool awaitingResponse(const ResponseScan& scan);
bool responseBytesOnly(const ResponseScan& scan);
void setResponseBytesOnly(ResponseScan& scan);
// Back to waiting for a status line (after lost framing, once a new request came).
void resyncResponse(ResponseScan& scan);

}  // namespace vostrel
