// request_capture.cc -- counting what the server reads from a measured connection.
//
// The bytes go through the connection's request scanner (common/counting/http_stream.h): every
// request of a read is counted when its URL and Host are known, however the head was split, and the
// bytes of each request -- head and body -- go to that request's site.
#include "shim/request_capture.h"

#include <algorithm>
#include <atomic>

#include "common/counting/config_copy.h"
#include "common/counting/connection_state.h"
#include "common/counting/plain_counting.h"
#include "common/counting/request_counting.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "common/layout/process_state.h"
#include "common/segment/adapter_log.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/reentry_guard.h"
#include "shim/slot_index.h"
#include "shim/tls_connection.h"

namespace vostrel {
namespace {

constexpr int32_t kSslConnection = 1;

std::atomic<bool> longHeadLogged{false};

struct Reading {
  int d;
  int slot;
  WorkingResult& result;
  RequestInfo& request;  // the slot's
  ConnectionState& state;
};

void chargeReceived(Reading& r, size_t bytes) {
  if (bytes == 0) return;
  if (r.state.siteUnknown != 0) {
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
    state.currentIsHead = isHead ? 1 : 0;
    resyncResponse(state.response);
    return &r.request;
  }
  if (state.queueLength >= kPipelineDepth) return nullptr;
  PipelinedRequest& entry = state.queue[(state.queueStart + state.queueLength) % kPipelineDepth];
  ++state.queueLength;
  entry.isHead = isHead ? 1 : 0;
  return &entry.request;
}

// A request whose URL and Host are known: the request counters at every level it matched.
void countRequest(Reading& r) {
  ScannedRequest scanned = scannedRequest(r.state.request);
  if (scanned.headTooLong && !longHeadLogged.exchange(true, std::memory_order_relaxed)) {
    logMessage("request head over %u bytes before its Host line: counted without a site",
               static_cast<unsigned>(kHeadBound));
  }
  setSeenHttpRequestHdr(r.d, 1);

  RequestInfo spare{};  // a request beyond the queue: matched and counted, never answered
  RequestInfo* placed = placeFor(r, scanned.isHead);
  RequestInfo& request = placed != nullptr ? *placed : spare;
  // A URL kept cut could match a category its whole text does not: it matches none.
  const bool wholeUrl = scanned.url != nullptr && !scanned.urlCut;
  RequestText text{scanned.host, scanned.hostLength, wholeUrl ? scanned.url : nullptr,
                   wholeUrl ? scanned.urlLength : 0};
  // The site counts the connection at the connection's first request that names it.
  const bool firstOnConnection = seenHttpConnection(r.d) == 1;
  ConfigView view;  // one consistent configuration for both matches
  bool matched = countRequestStart(r.result, request, *view, text, firstOnConnection,
                                   /*awaitsAnswer=*/placed != nullptr, &r.state.openSite);
  r.state.siteUnknown = 0;
  r.state.receivingSite = request.siteIndex;
  if (!matched) return;
  if (firstOnConnection) setSeenHttpConnection(r.d, 0);
  countSiteBytesReceived(r.result, request.siteIndex, r.state.unchargedBytes);
  r.state.unchargedBytes = 0;
}

void noteRequestSideEnded(Reading& r);

void feedRequest(Reading& r, const char* data, size_t length) {
  while (length > 0 && r.state.bytesOnly == 0 && !requestBytesOnly(r.state.request)) {
    StreamStep step = scanRequestBytes(r.state.request, data, length);
    if (step.event != StreamEvent::kBytesOnly) chargeReceived(r, step.consumed);
    data += step.consumed;
    length -= step.consumed;
    if (step.event == StreamEvent::kRequestBegins) {
      r.state.siteUnknown = 1;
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
  if (r.state.bytesOnly == 0 && requestBytesOnly(r.state.request)) {
    r.state.siteUnknown = 0;
    r.state.receivingSite = -1;
    // Nothing left to answer: the whole connection is bytes only from here.
    if (r.state.answerState == kNothingOutstanding && r.state.queueLength == 0) {
      enterBytesOnly(r.d, r.slot, r.state);
    }
  }
}

}  // namespace

void captureRequestParts(int d, const iovec* parts, int count, ssize_t received,
                         ByteSource source) {
  ShimScope scope;
  PlainCountingSection section;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  // Ciphertext: the server level's bytes, nothing to scan, no site to charge.
  bool encrypted = kind == kSslConnection && source == ByteSource::kSocket;
  if (encrypted) noteTlsSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  const SlotParts own = slotParts(slot);
  WorkingResult& result = own.result;
  ConnectionState& state = connectionStateFor(d, own);
  if (!encrypted) {
    markAllUpdated(result);
    setSeenHttpResponseHdr(d, 0);
    // A bytes-only connection has no requests, so its close is no abort.
    if (state.bytesOnly == 0) setSeenWriteOnce(d, 0);
  }
  // TLS plaintext: its socket bytes are the server level's already.
  if (source == ByteSource::kSocket) countProcessBytesReceived(result, byteCount(received));
  if (encrypted) return;  // encrypted: nothing to scan, no site to charge

  Reading reading{d, slot, result, own.request, state};
  auto left = static_cast<size_t>(received);
  for (int i = 0; i < count && left > 0; ++i) {
    if (parts[i].iov_base == nullptr) break;
    size_t take = std::min(left, parts[i].iov_len);
    feedRequest(reading, static_cast<const char*>(parts[i].iov_base), take);
    left -= take;
  }
  if (left > 0 && state.bytesOnly == 0) {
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
