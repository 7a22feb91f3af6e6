// http2_pool.h -- the memory HTTP/2 connections keep their state in, set aside at start-up.
//
// One mapping per process of kHttp2PoolEntries entries of a fixed size, made without backing
// store (MAP_NORESERVE, untouched pages cost no memory), so only connections that turn HTTP/2
// ever touch a page; an entry is taken when a connection turns HTTP/2 and given back at its
// close. A forked worker inherits the mapping as copy-on-write pages of its own.
//
// Thread-safety: taking and giving back are a compare-and-swap on a bitmap word; no lock, no
// allocation. An entry is used by the thread serving its connection only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/http2/http2_connection.h"
#include "common/layout/records.h"

namespace vostrel {

// What the counting keeps of one stream, beside the reader's own state of it (same index):
// the request as counted and its phase (http2_capture.cc).
struct Http2StreamCount {
  RequestInfo request;
  uint8_t phase;
};

// One HTTP/2 connection's entry: the frame reader and a request per stream index.
struct Http2Entry {
  // The indexes whose phase is not free: what the end of the connection visits, so that pages
  // of the stream table no stream used stay untouched.
  uint64_t live[(kHttp2Streams + 63) / 64];
  Http2Connection reader;
  // The last stream id of the GOAWAYs the server sent (the lowest), 0x7FFFFFFF before any: a
  // client stream above it is one the server will not serve.
  uint32_t serverLastStream;
  Http2StreamCount streams[kHttp2Streams];
};

// Entries per process: HTTP/2 connections one process can follow at once. More are bytes only.
inline constexpr int kHttp2PoolEntries = 1024;

// Maps the pool, once per process (later calls answer what the first did). False when it could
// not be mapped: every HTTP/2 connection is then bytes only.
bool reserveHttp2Pool();

// A free entry's index, or -1 when none is free (or there is no pool). The entry's bytes are
// what its last user left (all zero the first time).
int takeHttp2Entry();

// Entry `index` (taken, so below kHttp2PoolEntries).
Http2Entry& http2Entry(int index);

// Gives entry `index` back.
void returnHttp2Entry(int index);

// Entries in use now (tests, the report of a refusal).
int http2EntriesInUse();

// The pool's first byte and its size (tests, benchmarks); null before it is mapped.
const void* http2PoolBase();
std::size_t http2PoolBytes();

}  // namespace vostrel
