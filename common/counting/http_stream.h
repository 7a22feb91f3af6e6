// http_stream.h -- incremental HTTP/1 framing of one connection, one direction at a time: the
// states both directions keep. The request side's operations are request_stream.h, the response
// side's response_stream.h.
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

}  // namespace vostrel
