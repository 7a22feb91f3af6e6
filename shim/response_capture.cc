// response_capture.cc -- counting what the server writes to a measured connection.
//
// The bytes actually sent go through the connection's response scanner
// (common/counting/http_stream.h): each final status line answers the oldest request still waiting,
// interim 1xx heads answer nothing, 101 ends HTTP/1 for the connection, and each response's end is
// found from its own framing so that pipelined responses in one write are each counted.
#include "shim/response_capture.h"

#include <algorithm>

#include "common/base/process_state.h"
#include "common/counting/connection_state.h"
#include "common/counting/flush_cadence.h"
#include "common/counting/plain_counting.h"
#include "common/counting/request_counting.h"
#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/http2_capture.h"
#include "shim/reentry_guard.h"
#include "shim/slot_index.h"
#include "shim/tls_connection.h"
#include "shim/tls_mode.h"

namespace vostrel {
namespace {

struct Writing {
  int d;
  int slot;
  WorkingResult& result;
  RequestInfo& request;  // the slot's: the request being answered
  ConnectionState& state;
  long long uncharged = 0;  // bytes sent for the slot's RequestInfo, not yet added
};

// A final (or switching) status answers the request in the slot's RequestInfo: status class,
// pending, response time. A status with no request waiting counts at the global level only.
void answerRequest(Writing& w, int32_t statusClass) {
  const bool awaited = w.state.answerState == kAwaitingStatus;
  w.state.answerState = kAnswering;
  countResponseStart(w.result, awaited ? &w.request : nullptr, statusClass);
}

// Bytes of the response being written go to the site and categories of the request it
// answers; gathered per request and added before the slot's RequestInfo changes (a bytes-only
// connection charges none).
void chargeSent(Writing& w, long long bytes) {
  if (bytes > 0 && !w.state.bytesOnly) w.uncharged += bytes;
}

void addCharged(Writing& w) {
  long long bytes = w.uncharged;
  w.uncharged = 0;
  if (bytes > 0) countRequestBytesSent(w.result, w.request, byteCount(bytes));
}

// The answer moves on to the next waiting request: what was sent so far was the last one's.
void promoteNext(Writing& w) {
  addCharged(w);
  promoteNextRequest(w.d, w.slot, w.request, w.state);
}

void onResponseHead(Writing& w) {
  const ResponseScan& scan = w.state.response;
  int32_t status = scan.status;
  if (status >= 100 && status < 200 && status != 101) return;  // interim: the request waits on
  if (status == 101 && typeOfSocket(w.d) == SocketKind::kPlainHttp) {
    // Perhaps h2c: the bytes after the head tell (settleUpgrade); the request waits for them.
    addCharged(w);
    setRequestBytesOnly(w.state.request);
    w.state.protocol = kProtocolUpgrading;
    return;
  }
  answerRequest(w, statusClassOf(status, scan.voStatus));
  if (status == 101) {
    addCharged(w);
    enterBytesOnly(w.d, w.slot, w.state);
    return;
  }
  if (beginResponseBody(w.state.response, w.state.currentIsHead)) promoteNext(w);
}

// A response the scanner cannot follow: the request it answers keeps its state (its status is
// unknown), the requests waiting behind it count as answered without a status class. The
// scanner waits for the next request read on this connection.
void onFramingLost(Writing& w) {
  addCharged(w);
  settleQueued(w.result, w.state);
  w.state.answerState = kNothingOutstanding;
  if (requestBytesOnly(w.state.request)) enterBytesOnly(w.d, w.slot, w.state);
}

// HTTP/1 response bytes; answers how many it read (all, unless a 101 may have begun h2c).
size_t feedResponse(Writing& w, const char* data, size_t length) {
  const size_t given = length;
  // Unknown and HTTP/1 only: not after a 101 that may begin h2c, nor in HTTP/2.
  while (length > 0 && !w.state.bytesOnly && w.state.protocol < kProtocolUpgrading) {
    StreamStep step = scanResponseBytes(w.state.response, data, length);
    chargeSent(w, static_cast<long long>(step.consumed));
    data += step.consumed;
    length -= step.consumed;
    switch (step.event) {
      case StreamEvent::kResponseHead:
        onResponseHead(w);
        break;
      case StreamEvent::kResponseEnd:
        promoteNext(w);
        break;
      case StreamEvent::kFramingLost:
        onFramingLost(w);
        break;
      default:
        break;
    }
  }
  return given - length;
}

// After a 101 on a plain connection the server's next bytes (`length` of them shown, none when
// it sent bytes not shown) say what the connection speaks: HTTP/2's SETTINGS begins h2c, whose
// stream 1 the 101's request is; anything else leaves the 101 as that request's answer and the
// connection bytes only, as for any other protocol.
void settleUpgrade(Writing& w, const char* data, size_t length) {
  if (looksLikeServerSettings(data, length) && beginHttp2(w.d, w.slot, w.state, true)) return;
  if (w.state.protocol != kProtocolUpgrading) return;  // no HTTP/2 state free: settled there
  w.state.protocol = kProtocolHttp1;
  answerRequest(w, 1);
  addCharged(w);
  enterBytesOnly(w.d, w.slot, w.state);
}

// The bytes of one buffer a write sent, to whichever protocol the connection speaks by then.
void feedWrite(Writing& w, const char* data, size_t length) {
  while (length > 0) {
    if (w.state.protocol < kProtocolUpgrading) [[likely]] {  // HTTP/1, or not known yet
      if (w.state.bytesOnly) return;
      const size_t used = feedResponse(w, data, length);
      data += used;
      length -= used;
    } else if (w.state.protocol == kProtocolHttp2) {
      feedHttp2(w.d, w.slot, w.state, Http2Side::kServer, data, length);
      return;
    } else {
      settleUpgrade(w, data, length);  // leaves kProtocolUpgrading
    }
  }
}

// Sent bytes the hooks were not shown: a DATA payload of HTTP/2, a body of HTTP/1.
void skipWrite(Writing& w, uint64_t length) {
  if (w.state.protocol == kProtocolUpgrading) settleUpgrade(w, nullptr, 0);
  if (w.state.protocol == kProtocolHttp2) {
    skipHttp2(w.d, w.slot, w.state, static_cast<size_t>(length));
    return;
  }
  if (w.state.bytesOnly) return;
  SkipResult skipped = skipResponseBytes(w.state.response, length);
  if (skipped == SkipResult::kEnded) promoteNext(w);
  if (skipped == SkipResult::kLost) onFramingLost(w);
}

// One-slot processes flush every requestInterval counted writes of HTTP responses (plain, or
// the plaintext of an SSL connection), within the time floor of flush_cadence.h.
void countWriteTowardsFlush(bool http) {
  if (http && oneSlotPerProcess(webServerType.load(std::memory_order_relaxed))) {
    countTowardsTimedFlush();
  }
}

// Ciphertext written while the plaintext is measured: the server level's bytes only; the
// plaintext calls keep the connection's response state.
void countEncryptedSent(int d, ssize_t written) {
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0 || written <= 0) return;
  countProcessBytesSent(slotResult(slot), byteCount(written));
}

// Whether a call on a connection of `kind` goes no further than countEncryptedSent.
bool encryptedOnly(int d, SocketKind kind, ByteSource source) {
  if (kind != SocketKind::kSsl || source != ByteSource::kSocket) return false;
  noteTlsSocket(d);
  return tlsPlaintextMode();
}

}  // namespace

// Flattened: every call of the HTTP/1 path inlined into the hook's work whatever else calls
// the counting operations too (the HTTP/2 capture does), so that a request costs no more calls.
[[gnu::flatten]] void captureResponseParts(int d, const iovec* parts, int count, ssize_t written,
                                           ByteSource source) {
  ShimScope scope;
  PlainCountingSection section;
  ErrnoKeeper keepErrno;
  SocketKind kind = typeOfSocket(d);
  if (encryptedOnly(d, kind, source)) {
    countEncryptedSent(d, written);
    return;
  }
  bool http = kind == SocketKind::kPlainHttp || source == ByteSource::kTlsPlaintext;
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  const SlotParts own = slotParts(slot);
  WorkingResult& result = own.result;
  ConnectionState& state = connectionStateFor(d, own);
  bool responseStarted = seenHttpResponseHdr(d);
  if (!responseStarted) {
    // Any byte handed to the client ends the "closed before an answer" state, SSL included
    // (an SSL connection is never read as plain text, so no later read clears it again); the
    // response has begun once a byte went.
    noteResponseBegun(d, /*writeOnce=*/written >= 0, /*responseHdr=*/written > 0);
    markAllUpdated(result);
  }
  if (written > 0) {
    // TLS plaintext: its socket bytes are the server level's already.
    if (source == ByteSource::kSocket) countProcessBytesSent(result, byteCount(written));
    // SSL socket bytes: no request was scanned, so no site is known and nothing can be read.
    if (http) {
      Writing writing{d, slot, result, own.request, state};
      // Only the bytes the call sent: a partial write leaves the rest of the buffer unread.
      auto left = static_cast<size_t>(written);
      for (int i = 0; i < count && left > 0; ++i) {
        if (parts[i].iov_base == nullptr && parts[i].iov_len > 0) break;
        size_t take = std::min(left, parts[i].iov_len);
        feedWrite(writing, static_cast<const char*>(parts[i].iov_base), take);
        left -= take;
      }
      if (left > 0) {  // sent bytes we were not shown (HTTP/2 charges its streams itself)
        if (state.protocol != kProtocolHttp2) chargeSent(writing, static_cast<long long>(left));
        skipWrite(writing, left);
      }
      addCharged(writing);
    }
  }
  countWriteTowardsFlush(http);
}

void captureResponse(int d, const char* data, size_t length, ssize_t written, ByteSource source) {
  iovec part{const_cast<char*>(data), length};
  captureResponseParts(d, &part, data == nullptr ? 0 : 1, written, source);
}

// Flattened as the writes are: a file's bytes (nginx's body through sendfile) cost no calls.
[[gnu::flatten]] void captureFileBytes(int d, ssize_t sent, ByteSource source) {
  ShimScope scope;
  PlainCountingSection section;
  ErrnoKeeper keepErrno;
  SocketKind kind = typeOfSocket(d);
  if (encryptedOnly(d, kind, source)) {
    countEncryptedSent(d, sent);
    return;
  }
  bool http = kind == SocketKind::kPlainHttp || source == ByteSource::kTlsPlaintext;
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  const SlotParts own = slotParts(slot);
  WorkingResult& result = own.result;
  ConnectionState& state = connectionStateFor(d, own);
  if (sent > 0) {
    markAllUpdated(result);
    if (source == ByteSource::kSocket) countProcessBytesSent(result, byteCount(sent));
    if (http) {
      Writing writing{d, slot, result, own.request, state};
      if (state.protocol != kProtocolHttp2) chargeSent(writing, sent);
      // File bytes are never read: they step over a body, or lose the framing.
      skipWrite(writing, static_cast<uint64_t>(sent));
      addCharged(writing);
    }
  }
  countWriteTowardsFlush(http);
}

}  // namespace vostrel
