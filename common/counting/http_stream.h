// http_stream.h -- incremental HTTP/1 framing of one connection, one direction at a time.
//
// The request side finds each request head in whatever pieces the reads deliver (a head split
// byte by byte, several heads and bodies in one read), keeps the URL and Host value it needs in
// fixed buffers, and steps over bodies by their Content-Length or chunk sizes. The response
// side finds each status line and head (interim 1xx heads included) and steps over the body by
// its own framing. Anything else on the connection -- the HTTP/2 preface, a first line that is
// not an HTTP/1 request line, framing that cannot be followed -- ends the scanning: from then on
// the connection is bytes only.
//
// State is plain bytes whose all-zero value is the initial state (a fresh slot is zeroed pages),
// bounded in size, never allocated. Pure functions over the caller's state and bytes:
// thread-safe for distinct states, no lock. They never read outside the bytes given and never
// write into them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel {

// A request head longer than this before its Host line ended is counted without a site.
inline constexpr uint32_t kHeadBound = 16384;
// A URL longer than this is kept cut and matches no category.
inline constexpr int kUrlBound = 1024;
// A Host value longer than this matches no site (no site name is that long).
inline constexpr int kHostBound = 255;

// What a scan step stopped for. A step consumes bytes up to the event (or all of them).
enum class StreamEvent : uint8_t {
  kNone,           // every byte consumed, nothing to report
  kRequestBegins,  // the next byte is the first of a request line
  kRequestReady,   // the request's URL and Host are known, or will never be
  kResponseHead,   // a response head ended; its status is in the scan
  kResponseEnd,    // the response's body ended; the next byte starts the next response
  kBytesOnly,      // not HTTP/1, an unfollowable request, or 101: scan no more
  kFramingLost,    // a response cannot be followed; waits until resyncResponse
};

struct StreamStep {
  size_t consumed;
  StreamEvent event;
};

// The header-line and body framing both directions share.
struct FramingState {
  uint8_t phase;       // where the scanner is (http_framing.h)
  uint8_t index;       // position within a fixed word being compared
  uint8_t field;       // the header whose value is being read
  uint8_t nameLength;  // bytes of the header name so far (name[] keeps the first of them)
  char name[20];
  uint32_t headBytes;  // bytes of the current head so far
  uint32_t flags;      // per-message facts (http_framing.h)
  uint64_t number;     // the number being read (Content-Length, chunk size, status digits)
  uint64_t remaining;  // body or chunk-data bytes still to come
};

struct RequestScan {
  FramingState framing;
  char method[4];  // the first letters of the method
  uint8_t methodLength;
  uint8_t hostLength;
  uint16_t urlLength;
  char host[kHostBound];
  char url[kUrlBound];
};

struct ResponseScan {
  FramingState framing;
  int32_t status;    // status code of the last head, 0 without digits
  int32_t voStatus;  // value of its last "Vo-Status:" line, 0 when none
};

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
