// http2_connection.h -- reads one HTTP/2 connection's bytes, both directions, and tells what
// the requests and responses on its streams are.
//
// The caller feeds each direction's bytes as they pass (client to server, server to client), cut
// anywhere: a frame header split over reads, many frames in one read. The connection checks and
// skips the client's preface, follows the frames (HEADERS with CONTINUATION, PADDED and PRIORITY,
// DATA, RST_STREAM, SETTINGS, PUSH_PROMISE, GOAWAY, WINDOW_UPDATE, PING, PRIORITY; other types are
// stepped over) and decodes both HPACK contexts: the client's (requests) and the server's
// (responses, push promises' request fields), each dynamic table bounded by the size the
// receiving side advertised in its SETTINGS. Of the fields it keeps only what counting needs
// (:method, :authority, host, :path, :status, vo-status); every other entry of a dynamic table
// is tracked by its size alone.
//
// Anything the connection cannot follow exactly -- a frame or HPACK error, a table beyond its
// caps, more concurrent streams than it can follow -- makes it "bytes only" for good: it then
// reports nothing more and never a wrong field. http2BytesOnly answers whether it is. Streams
// open at that moment get no further event: the caller ends them as it ends those still open
// when the connection closes (a GOAWAY does not close streams either: the caller decides what
// the streams above its last stream id were).
//
// Streams. Each stream the connection follows has an index below kHttp2Streams, dense and
// reused, that the caller can use for an array of its own beside this one. An index is taken
// when a client's HEADERS opens a stream (reported with the request head) or a PUSH_PROMISE
// reserves one (reported with the promise), and released when the stream has ended in both
// directions or was reset: streamClosed is then the last event with that index, and the next
// stream may get it. Frames on a stream that is not followed (stream 0, an already closed one)
// carry kHttp2NoIndex.
//
// Order of events within one frame: a header block's head event, then the block's bytes (all
// its frames), then streamEnd if the block ended the stream, then streamClosed. A DATA frame's
// bytes are reported as they pass, its streamEnd after its last byte. RST_STREAM: bytes, then
// streamReset, then streamClosed. The bytes reported add up to every byte fed, the client's
// preface included (stream 0), but for those of a frame or block not yet complete
// (http2UnreportedBytes), as long as the connection is not bytes only.
//
// Memory: an Http2Connection is one fixed-size plain object, sizeof(Http2Connection) ==
// kHttp2ConnectionBytes (20 KiB: the two HPACK contexts 17.7 KiB -- 256 table entries each and
// 4 KiB, resp. 2 KiB, of kept values, and one header block's kept fields -- the stream table
// 1.3 KiB, the two frame readers), that the caller places wherever it wants (reserved before);
// nothing is allocated, no lock is taken, no exception is thrown, errno is not touched. Start it
// with http2Start or http2StartUpgraded before the first feed; starting again reuses the object
// for a new connection. Not thread-safe: one connection is fed by one thread at a time (both
// directions included); distinct connections are independent.
//
// Interface changes after the first version are noted here:
// - added http2UnreportedBytes (nothing else changed).
// - added http2Skip and Http2Failure::kSkipped (nothing else changed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel {

// Concurrent streams followed per connection (nginx's default maximum is 128, Apache's 100).
inline constexpr int kHttp2Streams = 256;
// The index of a stream that is not followed, and of stream 0.
inline constexpr uint16_t kHttp2NoIndex = 0xFFFF;
// Kept lengths of the request fields; longer values are reported cut to these.
inline constexpr int kHttp2MethodBound = 16;
inline constexpr int kHttp2AuthorityBound = 255;  // the longest site name (kHostBound)
inline constexpr int kHttp2PathBound = 1024;      // the longest URL kept (kUrlBound)
// The size of one connection's state, in bytes.
inline constexpr size_t kHttp2ConnectionBytes = 20480;

// Who sent the bytes.
enum class Http2Side : uint8_t {
  kClient = 0,  // client to server: requests
  kServer = 1,  // server to client: responses, push promises
};

// Why a connection became bytes only.
enum class Http2Failure : uint8_t {
  kNone = 0,
  kPreface,          // the client's first bytes are not the HTTP/2 preface
  kFrame,            // a frame breaks the framing rules (sizes, padding, CONTINUATION order, ...)
  kHpack,            // a header block that cannot be decoded (bad index, integer, Huffman, size)
  kTableCap,         // a dynamic table with more entries or kept bytes than the caps
  kStreamCap,        // more than kHttp2Streams streams open at once
  kUpgradeSettings,  // the HTTP2-Settings value given to http2StartUpgraded is malformed
  kSkipped,          // bytes skipped (http2Skip) where they would have been read
};

// The request fields of a header block. Pointers stay valid until the event returns; a null
// pointer means the field was absent. A value longer than its bound is given cut to it, with
// its flag set.
struct Http2RequestFields {
  const char* method;
  const char* authority;  // :authority, else the host field
  const char* path;
  uint16_t methodLength;
  uint16_t authorityLength;
  uint16_t pathLength;
  bool methodCut;
  bool authorityCut;
  bool authorityFromHost;  // no :authority; the value is the host field's
  bool pathCut;
};

// A client's header block opened a stream: the request's head is complete.
struct Http2RequestHead {
  uint32_t streamId;
  uint16_t index;
  bool endStream;  // the request has no body (END_STREAM on the HEADERS)
  Http2RequestFields fields;
};

// A server's header block on a followed stream, before its final response (trailers are not
// heads: they only end the stream).
struct Http2ResponseHead {
  uint32_t streamId;
  uint16_t index;
  int32_t status;    // :status, 0 when absent or not three digits
  int32_t voStatus;  // vo-status's number, 0 when absent or not a number
  bool interim;      // 1xx: another head follows
  bool endStream;    // the response has no body
};

// A PUSH_PROMISE on a followed stream reserved a stream for the server's push.
struct Http2PushPromise {
  uint32_t streamId;  // the stream the promise came on
  uint16_t index;
  uint32_t promisedId;
  uint16_t promisedIndex;  // ended from the client from the start
  Http2RequestFields fields;
};

// What the connection reports, each with the caller's context. Any pointer may be null. Events
// are called from inside http2Feed; an event must not feed or start the same connection. New
// events, if any, are added at the end, so a table initialised in this order stays valid.
struct Http2Events {
  void (*requestHead)(void* context, const Http2RequestHead& head);
  void (*responseHead)(void* context, const Http2ResponseHead& head);
  // Whole frame bytes (frame header, padding and all) of stream `streamId` from `from`.
  void (*streamBytes)(void* context, Http2Side from, uint32_t streamId, uint16_t index,
                      uint32_t bytes);
  // END_STREAM from `from` on a followed stream.
  void (*streamEnd)(void* context, Http2Side from, uint32_t streamId, uint16_t index);
  // RST_STREAM sent by `from`; `index` is kHttp2NoIndex when the stream was not followed.
  void (*streamReset)(void* context, Http2Side from, uint32_t streamId, uint16_t index,
                      uint32_t errorCode);
  // The index is released after this returns.
  void (*streamClosed)(void* context, uint32_t streamId, uint16_t index);
  void (*pushPromise)(void* context, const Http2PushPromise& push);
  void (*goaway)(void* context, Http2Side from, uint32_t lastStreamId, uint32_t errorCode);
  // The connection became bytes only; no event follows this one.
  void (*bytesOnly)(void* context, Http2Failure why);
};

struct Http2Connection {
  alignas(8) unsigned char opaque[kHttp2ConnectionBytes];
};

// A connection that starts with the client's preface (TLS with ALPN h2, or prior knowledge).
void http2Start(Http2Connection& connection);

// A connection after an HTTP/1 request with "Upgrade: h2c" answered by 101: stream 1 is open
// with index 0, ended from the client (its request was the HTTP/1 one: no requestHead comes for
// it), and the client's preface still follows. Feed the client's bytes after its request head
// and the server's after the 101 head. `settings` is the request's HTTP2-Settings value (base64url)
// or null; its header table size is the bound of the server's encoder until the client's SETTINGS
// says otherwise. A malformed value makes the connection bytes only at once (kUpgradeSettings).
void http2StartUpgraded(Http2Connection& connection, const char* settings, size_t settingsLength);

// Feeds `length` bytes sent by `from`, reporting through `events` with `context`. Consumes all
// of them; after the connection became bytes only it only returns.
void http2Feed(Http2Connection& connection, Http2Side from, const uint8_t* data, size_t length,
               const Http2Events& events, void* context);

// `length` bytes sent by `from` that the caller was not shown (a file the server sends with
// sendfile): counted as if fed, which is exact within payloads the connection steps over --
// DATA (a file's bytes are a DATA payload), padding, PING and unknown frames. Bytes that would
// reach a frame header, a pad length or a payload that is read (header blocks, SETTINGS,
// RST_STREAM, GOAWAY) make the connection bytes only (kSkipped), as a feed of what it cannot
// follow does; the events are those a feed of the same bytes would report.
void http2Skip(Http2Connection& connection, Http2Side from, uint64_t length,
               const Http2Events& events, void* context);

bool http2BytesOnly(const Http2Connection& connection);
Http2Failure http2FailureOf(const Http2Connection& connection);

// The stream with this index while it is followed: its id, else 0.
uint32_t http2StreamId(const Http2Connection& connection, uint16_t index);
// The index of a followed stream, else kHttp2NoIndex.
uint16_t http2StreamIndex(const Http2Connection& connection, uint32_t streamId);
// Streams followed now.
int http2OpenStreams(const Http2Connection& connection);
// Bytes from `side` fed but not reported yet: a frame header not yet whole, a header block not
// yet ended, a preface not yet whole. Reported plus these is every byte fed, until bytes only.
uint64_t http2UnreportedBytes(const Http2Connection& connection, Http2Side side);
// SETTINGS_MAX_CONCURRENT_STREAMS as `side` last advertised it, 0xFFFFFFFF while it has not.
uint32_t http2MaxConcurrentStreams(const Http2Connection& connection, Http2Side side);

}  // namespace vostrel
