// response_capture.cc -- counting what the server writes to a measured connection.
//
// The bytes actually sent go through the connection's response scanner
// (common/counting/http_stream.h): each final status line answers the oldest request still waiting,
// interim 1xx heads answer nothing, 101 ends HTTP/1 for the connection, and each response's end is
// found from its own framing so that pipelined responses in one write are each counted.
#include "shim/response_capture.h"

#include <sys/time.h>

#include <algorithm>

#include "common/counting/connection_state.h"
#include "common/counting/flush.h"
#include "common/counting/http_stream.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "common/layout/process_state.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/reentry_guard.h"
#include "shim/slot_counting.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

constexpr int32_t kPlainHttp = 2;

struct Writing {
  int d;
  int slot;
  WorkingResult& result;
  ConnectionState& state;
  long long uncharged = 0;  // bytes sent for the slot's RequestInfo, not yet added
};

void countStatusClass(CounterBlock& block, int32_t statusClass) {
  if (statusClass == 3) {
    countAdd(block.status3xx, 1);
  } else if (statusClass == 4) {
    countAdd(block.status4xx, 1);
    countAdd(block.errors, 1);
  } else if (statusClass == 5) {
    countAdd(block.status5xx, 1);
    countAdd(block.errors, 1);
  }
}

// A final (or switching) status answers the request in the slot's RequestInfo: status class,
// pending, response time. A status with no request waiting counts at the global level only.
void answerRequest(Writing& w, int32_t statusClass) {
  countStatusClass(w.result.globalCounters, statusClass);
  if (w.state.answerState != kAwaitingStatus) {
    w.state.answerState = kAnswering;
    return;
  }
  w.state.answerState = kAnswering;
  const RequestInfo& request = slotRequest(w.slot);
  int32_t site = request.siteIndex;
  CounterBlock* block = siteBlock(w.result, site);
  if (block == nullptr) return;
  countStatusClass(*block, statusClass);
  int32_t matched = matchedCategoryCount(request);
  double responseTime = 0.0;
  if (matched > 0) {
    timeval now{};
    gettimeofday(&now, nullptr);
    responseTime = diffTime(request.startTime.seconds, request.startTime.microseconds,
                            static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
  }
  for (int32_t i = 0; i < matched; ++i) {
    WorkingCategoryBlock* category = categoryBlock(w.result, site, request, i);
    if (category == nullptr) continue;
    if (statusClass == 4 || statusClass == 5) countAdd(category->errors, 1);
    countDownToZero(category->pending);
    if (statusClass <= 3) timeAdd(category->responseTime, responseTime);
  }
}

// Bytes of the response being written go to the site and categories of the request it
// answers; gathered per request and added before the slot's RequestInfo changes (a bytes-only
// connection charges none).
void chargeSent(Writing& w, long long bytes) {
  if (bytes > 0 && w.state.bytesOnly == 0) w.uncharged += bytes;
}

void addCharged(Writing& w) {
  long long bytes = w.uncharged;
  w.uncharged = 0;
  if (bytes <= 0) return;
  const RequestInfo& request = slotRequest(w.slot);
  int32_t site = request.siteIndex;
  CounterBlock* block = siteBlock(w.result, site);
  if (block == nullptr) return;
  int32_t count = byteCount(bytes);
  countAdd(block->bytesSent, count);
  int32_t matched = matchedCategoryCount(request);
  for (int32_t i = 0; i < matched; ++i) {
    if (WorkingCategoryBlock* category = categoryBlock(w.result, site, request, i)) {
      countAdd(category->bytesSent, count);
    }
  }
}

// The answer moves on to the next waiting request: what was sent so far was the last one's.
void promoteNext(Writing& w) {
  addCharged(w);
  promoteNextRequest(w.d, w.slot, w.state);
}

void onResponseHead(Writing& w) {
  const ResponseScan& scan = w.state.response;
  int32_t status = scan.status;
  if (status >= 100 && status < 200 && status != 101) return;  // interim: the request waits on
  int32_t statusClass = (scan.voStatus != 0 ? scan.voStatus : status) / 100;
  answerRequest(w, statusClass);
  if (status == 101) {
    addCharged(w);
    enterBytesOnly(w.d, w.slot, w.state);
    return;
  }
  if (beginResponseBody(w.state.response, w.state.currentIsHead != 0)) promoteNext(w);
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

void feedResponse(Writing& w, const char* data, size_t length) {
  while (length > 0 && w.state.bytesOnly == 0) {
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
}

// One-slot processes flush every requestInterval counted writes.
void countTowardsFlush(int32_t kind) {
  if (kind != kPlainHttp || !oneSlotPerProcess(webServerType.load(std::memory_order_relaxed))) {
    return;
  }
  int32_t count = currentRequestCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= requestInterval.load(std::memory_order_relaxed)) {
    currentRequestCount.store(0, std::memory_order_relaxed);
    writeResult();
  }
}

}  // namespace

void captureResponseParts(int d, const iovec* parts, int count, ssize_t written) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  WorkingResult& result = slotResult(slot);
  ConnectionState& state = connectionStateFor(d, slot);
  bool responseStarted = seenHttpResponseHdr(d) == 1;
  if (!responseStarted) {
    setSeenHttpRequestHdr(d, 0);
    // Any byte handed to the client ends the "closed before an answer" state, SSL included
    // (an SSL connection is never read as plain text, so no later read clears it again).
    if (written >= 0) setSeenWriteOnce(d, 1);
    markAllUpdated(result);
  }
  if (written > 0) {
    countAdd(result.globalCounters.bytesSent, byteCount(written));
    if (!responseStarted) setSeenHttpResponseHdr(d, 1);
    // SSL: no request was scanned, so no site is known and nothing can be read.
    if (kind == kPlainHttp) {
      Writing writing{d, slot, result, state};
      // Only the bytes the call sent: a partial write leaves the rest of the buffer unread.
      auto left = static_cast<size_t>(written);
      for (int i = 0; i < count && left > 0; ++i) {
        if (parts[i].iov_base == nullptr && parts[i].iov_len > 0) break;
        size_t take = std::min(left, parts[i].iov_len);
        feedResponse(writing, static_cast<const char*>(parts[i].iov_base), take);
        left -= take;
      }
      if (left > 0) {  // sent bytes we were not shown
        chargeSent(writing, static_cast<long long>(left));
        SkipResult skipped = skipResponseBytes(state.response, left);
        if (skipped == SkipResult::kEnded) promoteNext(writing);
        if (skipped == SkipResult::kLost) onFramingLost(writing);
      }
      addCharged(writing);
    }
  }
  countTowardsFlush(kind);
}

void captureResponse(int d, const char* data, size_t length, ssize_t written) {
  iovec part{const_cast<char*>(data), length};
  captureResponseParts(d, &part, data == nullptr ? 0 : 1, written);
}

void captureFileBytes(int d, ssize_t sent) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  WorkingResult& result = slotResult(slot);
  ConnectionState& state = connectionStateFor(d, slot);
  if (sent > 0) {
    markAllUpdated(result);
    countAdd(result.globalCounters.bytesSent, byteCount(sent));
    if (kind == kPlainHttp) {
      Writing writing{d, slot, result, state};
      chargeSent(writing, sent);
      // File bytes are never read: they step over a body, or lose the framing.
      SkipResult skipped = skipResponseBytes(state.response, static_cast<uint64_t>(sent));
      if (skipped == SkipResult::kEnded) promoteNext(writing);
      if (skipped == SkipResult::kLost) onFramingLost(writing);
      addCharged(writing);
    }
  }
  countTowardsFlush(kind);
}

}  // namespace vostrel
