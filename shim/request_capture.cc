// request_capture.cc -- counting what the server reads from a measured connection.
//
// The bytes go through the connection's request scanner (common/counting/http_stream.h): every
// request of a read is counted when its URL and Host are known, however the head was split, and the
// bytes of each request -- head and body -- go to that request's site.
#include "shim/request_capture.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/connection_state.h"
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

namespace vostrel {
namespace {

std::atomic<bool> longHeadLogged{false};

struct Reading {
  int d;
  int slot;
  WorkingResult& result;
  RequestInfo& request;  // the slot's
  ConnectionState& state;
  bool secure;  // an SSL connection's plaintext
};

void chargeReceived(Reading& r, size_t bytes) {
  if (bytes == 0) return;
  if (r.state.siteUnknown) {
    r.state.unchargedBytes += byteCount(static_cast<long long>(bytes));
  } else {
    countSiteBytesReceived(r.result, r.state.receivingSite,
                           byteCount(static_cast<long long>(bytes)));
  }
}

// Where the request just read is kept until answered: the slot's RequestInfo when nothing is
// outstanding, else the next place in the queue; null when the queue is full (the request is
// counted but its answer is not followed).
RequestInfo* placeFor(Reading& r, bool isHead) {
  ConnectionState& state = r.state;
  if (state.answerState == kNothingOutstanding && state.queueLength == 0) {
    state.answerState = kAwaitingStatus;
    state.currentIsHead = isHead;
    resyncResponse(state.response);
    return &r.request;
  }
  if (state.queueLength >= kPipelineDepth) return nullptr;
  PipelinedRequest& entry = state.queue[(state.queueStart + state.queueLength) % kPipelineDepth];
  ++state.queueLength;
  entry.isHead = isHead;
  return &entry.request;
}

// A request whose URL and Host are known: the request counters at every level it matched.
void countRequest(Reading& r) {
  ScannedRequest scanned = scannedRequest(r.state.request);
  if (scanned.headTooLong && !longHeadLogged.exchange(true, std::memory_order_relaxed)) {
    logMessage("request head over %u bytes before its Host line: counted without a site",
               static_cast<unsigned>(kHeadBound));
  }
  setSeenHttpRequestHdr(r.d, true);

  // A request beyond the queue: matched and counted, never answered. Made only then: clearing
  // it costs every request a dozen stores.
  std::optional<RequestInfo> spare;
  RequestInfo* placed = placeFor(r, scanned.isHead);
  RequestInfo& request = placed != nullptr ? *placed : spare.emplace();
  // A URL kept cut could match a category its whole text does not: it matches none.
  const bool wholeUrl = scanned.url != nullptr && !scanned.urlCut;
  RequestText text{scanned.host, scanned.hostLength, wholeUrl ? scanned.url : nullptr,
                   wholeUrl ? scanned.urlLength : 0, r.secure};
  // The site counts the connection at the connection's first request that names it.
  const bool firstOnConnection = seenHttpConnection(r.d);
  ConfigView view;  // one consistent configuration for both matches
  bool matched = countRequestStart(r.result, request, *view, text, firstOnConnection,
                                   /*awaitsAnswer=*/placed != nullptr, &r.state.openSite);
  r.state.siteUnknown = false;
  r.state.receivingSite = request.siteIndex;
  if (!matched) return;
  if (firstOnConnection) setSeenHttpConnection(r.d, false);
  countSiteBytesReceived(r.result, request.siteIndex, r.state.unchargedBytes);
  r.state.unchargedBytes = 0;
}

void noteRequestSideEnded(Reading& r);

void feedRequest(Reading& r, const char* data, size_t length) {
  while (length > 0 && !r.state.bytesOnly && !requestBytesOnly(r.state.request)) {
    StreamStep step = scanRequestBytes(r.state.request, data, length);
    if (step.event != StreamEvent::kBytesOnly) chargeReceived(r, step.consumed);
    data += step.consumed;
    length -= step.consumed;
    if (step.event == StreamEvent::kRequestBegins) {
      r.state.siteUnknown = true;
      r.state.unchargedBytes = 0;
      r.state.receivingSite = -1;
    } else if (step.event == StreamEvent::kRequestReady) {
      countRequest(r);
    }
  }
  noteRequestSideEnded(r);
}

// Once the request side stops being HTTP/1, no read is charged to a site again.
void noteRequestSideEnded(Reading& r) {
  if (!r.state.bytesOnly && requestBytesOnly(r.state.request)) {
    r.state.siteUnknown = false;
    r.state.receivingSite = -1;
    // Nothing left to answer: the whole connection is bytes only from here.
    if (r.state.answerState == kNothingOutstanding && r.state.queueLength == 0) {
      enterBytesOnly(r.d, r.slot, r.state);
    }
  }
}

// What a connection's first bytes say it speaks; after a 101, whether the client's preface
// (HTTP/2 after an h2c upgrade) follows. An SSL connection's protocol is its session's
// (shim_tls.cc).
void noteProtocol(int d, int slot, ConnectionState& state, const iovec* parts, int count,
                  ssize_t received) {
  if (state.protocol == kProtocolHttp2) return;
  const bool shown = count > 0 && parts[0].iov_base != nullptr;
  const char* first = shown ? static_cast<const char*>(parts[0].iov_base) : nullptr;
  const size_t length =
      shown ? std::min(parts[0].iov_len, static_cast<size_t>(received)) : size_t{0};
  const bool preface = shown && looksLikeHttp2Preface(first, length);
  if (state.protocol == kProtocolUpgrading) {
    if (preface) beginHttp2(d, slot, state, /*upgraded=*/true);
    return;
  }
  if (preface && typeOfSocket(d) == SocketKind::kPlainHttp) {
    beginHttp2(d, slot, state, /*upgraded=*/false);
  } else {
    state.protocol = kProtocolHttp1;
  }
}

// A read of an HTTP/2 connection: every byte to the frame reader (bytes it was not shown cannot
// be read: the connection is then lost to it, as any unreadable framing).
void feedHttp2Parts(int d, int slot, ConnectionState& state, const iovec* parts, int count,
                    ssize_t received) {
  auto left = static_cast<size_t>(received);
  for (int i = 0; i < count && left > 0; ++i) {
    if (parts[i].iov_base == nullptr) break;
    size_t take = std::min(left, parts[i].iov_len);
    feedHttp2(d, slot, state, Http2Side::kClient, static_cast<const char*>(parts[i].iov_base),
              take);
    left -= take;
  }
  if (left > 0 && state.http2Entry != 0) abandonHttp2(d, slot, state);
}

}  // namespace

// Flattened: every call of the HTTP/1 path inlined into the hook's work whatever else calls
// the counting operations too (the HTTP/2 capture does), so that a request costs no more calls.
[[gnu::flatten]] void captureRequestParts(int d, const iovec* parts, int count, ssize_t received,
                                          ByteSource source) {
  ShimScope scope;
  PlainCountingSection section;
  ErrnoKeeper keepErrno;
  SocketKind kind = typeOfSocket(d);
  // Ciphertext: the server level's bytes, nothing to scan, no site to charge.
  bool encrypted = kind == SocketKind::kSsl && source == ByteSource::kSocket;
  if (encrypted) noteTlsSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  const SlotParts own = slotParts(slot);
  WorkingResult& result = own.result;
  ConnectionState& state = connectionStateFor(d, own);
  if (!encrypted) {
    markAllUpdated(result);
    // An HTTP/1 connection pays one test for the others.
    if (state.protocol != kProtocolHttp1) [[unlikely]] {
      if (!state.bytesOnly) noteProtocol(d, slot, state, parts, count, received);
    }
    // HTTP/2's streams say what is aborted; its connection's close is none.
    // A bytes-only connection has no requests, so its close is no abort (seenWriteOnce stays).
    if (state.protocol != kProtocolHttp2) [[likely]]
      clearSeenResponse(d, !state.bytesOnly);
  }
  // TLS plaintext: its socket bytes are the server level's already.
  if (source == ByteSource::kSocket) countProcessBytesReceived(result, byteCount(received));
  if (encrypted) return;  // encrypted: nothing to scan, no site to charge
  if (state.protocol == kProtocolHttp2) [[unlikely]] {
    feedHttp2Parts(d, slot, state, parts, count, received);
    return;
  }

  Reading reading{d, slot, result, own.request, state, kind == SocketKind::kSsl};
  auto left = static_cast<size_t>(received);
  for (int i = 0; i < count && left > 0; ++i) {
    if (parts[i].iov_base == nullptr) break;
    size_t take = std::min(left, parts[i].iov_len);
    feedRequest(reading, static_cast<const char*>(parts[i].iov_base), take);
    left -= take;
  }
  if (left > 0 && !state.bytesOnly) {
    // Bytes the call did not show us (MSG_TRUNC): a body steps over them, else no more heads.
    chargeReceived(reading, left);
    if (skipRequestBytes(state.request, left)) noteRequestSideEnded(reading);
  }
}

void captureRequest(int d, const char* data, size_t length, ssize_t received, ByteSource source) {
  iovec part{const_cast<char*>(data), length};
  captureRequestParts(d, &part, data == nullptr ? 0 : 1, received, source);
}

}  // namespace vostrel
