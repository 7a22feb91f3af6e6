// http2_capture.h -- HTTP/2 connections in the capture hooks: where HTTP/2 starts, and every
// stream counted as a request through the counting operations HTTP/1 uses.
//
// A connection turns HTTP/2 when its TLS session selected "h2" by ALPN, when a plain connection
// opens with the client's preface (prior knowledge), or when an HTTP/1 request is answered by 101
// and what follows is HTTP/2 (the server's SETTINGS, or the client's preface): that request is
// stream 1. It then takes an entry of the pool (http2_pool.h) holding the frame reader
// (common/http2/http2_connection.h) and a request state per stream, and gives it back at close.
// With no entry free the connection is bytes only, counted and logged once per process.
//
// Each client stream is a request, counted when its header block ends: at the site of its
// :authority (else host), in the categories of its :path (a method that is not measured, a value
// cut to its bound: no site, no category), awaiting an answer. Its final :status (vo-status as in
// HTTP/1) answers it; its frames' bytes go to its site and categories (the server level counts
// the connection's bytes where the socket and TLS hooks do). A stream the client resets before
// its answer, or that is unanswered when the connection ends, is aborted; one the server resets
// before answering is settled without a status class, unless the server refused it
// (REFUSED_STREAM) or its id is above the last stream id of a GOAWAY the server sent: such a
// stream is no request (the client asks again, and that is the request), withdrawn if it was
// counted already. A pushed stream is a request of its own
// from its promise, answered by its own response. A connection the reader cannot follow any more
// is bytes only from there: its unanswered streams are settled.
//
// Thread-safety: called by the thread serving the connection, inside a ShimScope and a
// PlainCountingSection; no lock (the pool is a compare-and-swap), no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/counting/connection_state.h"
#include "common/http2/http2_connection.h"

namespace vostrel {

// Bytes that open a plain connection (its first read) are HTTP/2's preface: at least its first
// four bytes ("PRI "), and nothing that differs from it.
bool looksLikeHttp2Preface(const char* data, size_t length);

// Bytes a server writes after a 101 begin an HTTP/2 SETTINGS frame on stream 0 (as far as they
// go; nothing at all is no answer).
bool looksLikeServerSettings(const char* data, size_t length);

// Connection d (slot `slot`, state `state`) turns HTTP/2: after the preface (`upgraded` false:
// ALPN or prior knowledge), or after a 101 answered the slot's request, which becomes stream 1.
// Answers false when no entry was free: the connection is then bytes only.
bool beginHttp2(int d, int slot, ConnectionState& state, bool upgraded);

// Bytes of an HTTP/2 connection from `from`, counted per stream.
void feedHttp2(int d, int slot, ConnectionState& state, Http2Side from, const char* data,
               size_t length);

// `length` bytes the server sent that the hooks were not shown (sendfile): the payload of the
// DATA frame being written, which is where a server sends a file's bytes.
void skipHttp2(int d, int slot, ConnectionState& state, size_t length);

// The reader cannot follow the connection any more (bytes it was not shown): its unanswered
// streams are settled, its entry given back, and it is bytes only from here.
void abandonHttp2(int d, int slot, ConnectionState& state);

// Connection d ends: its unanswered streams are aborted, its entry given back.
void endHttp2(int d, int slot, ConnectionState& state);

// An entry a slot's previous connection left (a connection that never closed through the hooks):
// given back; its streams' counts stay as they were.
void dropHttp2(ConnectionState& state);

// HTTP/2 connections this process left bytes only for want of a free entry (tests).
int64_t http2Refusals();

// The bytes one HTTP/2 connection's entry takes in the pool.
std::size_t http2EntryBytes();

}  // namespace vostrel
