// request_stream.h -- the request side of a connection's framing (http_stream.h): each request
// head found in whatever pieces the reads deliver, its URL and Host kept, bodies stepped over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/counting/http_stream.h"

namespace vostrel {

// What a ready request carries, read from the scan after kRequestReady.
struct ScannedRequest {
  const char* url;  // null when no method token or no URL was seen
  int32_t urlLength;
  bool urlCut;       // longer than kUrlBound: kept cut
  const char* host;  // null when no Host line was seen
  int32_t hostLength;
  bool headTooLong;  // over kHeadBound before its Host line: no site
  bool isHead;       // HEAD: its response has no body
};

// Scans request bytes from where the state stands. Call again with the bytes after `consumed`
// until kNone. After kBytesOnly every later call consumes all and reports kNone; a request
// whose body cannot be followed is still reported ready, and requestBytesOnly then says so.
StreamStep scanRequestBytes(RequestScan& scan, const char* data, size_t length);

// The fields of the request just reported ready; pointers into the scan.
ScannedRequest scannedRequest(const RequestScan& scan);

// Accounts for `length` request bytes the caller cannot show (MSG_TRUNC): inside a body they are
// stepped over; anywhere else the connection becomes bytes only. Answers whether it did.
bool skipRequestBytes(RequestScan& scan, uint64_t length);

bool requestBytesOnly(const RequestScan& scan);
// Ends request scanning (after 101 Switching Protocols).
void setRequestBytesOnly(RequestScan& scan);

}  // namespace vostrel
