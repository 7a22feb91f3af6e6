// http_scan.h -- finds the URL and Host of a request and the status of a response
// in the first bytes a server reads or writes.
//
// The reference the streaming framing (counting/http_framing.h) is held against: no
// deliverable counts with it, so only the tests, the benchmarks and the fuzzers link it
// (vostrel_http_scan).
//
// Pure functions over a caller's buffer: thread-safe, no allocation, no lock.
// They never read beyond `count` bytes nor beyond a NUL within them, and they
// never write into the text.
#pragma once

#include <cstdint>

namespace vostrel {

// One field found in a request: a pointer into the scanned text and a length.
// A field not found has start == nullptr and length 0.
struct HeaderEntry {
  const char* start;
  int32_t length;
};

inline constexpr int kHeaderEntries = 5;
inline constexpr int kUrlEntry = 0;
inline constexpr int kHostEntry = 1;

// Scans a request head: entry 0 gets the URL of the request line, entry 1 the
// value of the Host header; the other entries are cleared.
void parseHttpHeader(const char* text, int count, HeaderEntry entries[kHeaderEntries]);

// Scans a response head. `*status` gets the numeric status of the status line
// (0 when there is none); `*voStatus` gets the value of the last "Vo-Status:"
// header line of the head (0 when none, or when that line has no digits).
// With either output null nothing is done.
void parseHttpWriteHeader(const char* text, int count, int32_t* status, int32_t* voStatus);

}  // namespace vostrel
