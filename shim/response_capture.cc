// response_capture.cc -- counting what the server writes to a measured connection.
#include "shim/response_capture.h"

#include <sys/time.h>

#include <climits>

#include "common/flush.h"
#include "common/http_scan.h"
#include "common/process_state.h"
#include "common/result_ops.h"
#include "common/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/reentry_guard.h"
#include "shim/slot_counting.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

constexpr int32_t kPlainHttp = 2;

bool startsWithHttp(const char* text, size_t length) {
  if (text == nullptr || length < 4) return false;
  const char expected[] = "http";
  for (int i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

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

// The first bytes of a plain-HTTP response: status class, pending, response time.
void readResponseStart(WorkingResult& result, const RequestInfo& request, int32_t site,
                       const char* head, size_t headLength) {
  int32_t matched = site >= 0 ? matchedCategoryCount(request) : 0;
  double responseTime = 0.0;
  if (matched > 0) {
    timeval now{};
    gettimeofday(&now, nullptr);
    responseTime = diffTime(request.startTime.seconds, request.startTime.microseconds,
                            static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
  }
  if (!startsWithHttp(head, headLength)) return;

  int32_t status = 0;
  int32_t voStatus = 0;
  parseHttpWriteHeader(head, headLength > INT_MAX ? INT_MAX : static_cast<int>(headLength), &status,
                       &voStatus);
  int32_t statusClass = (voStatus != 0 ? voStatus : status) / 100;
  countStatusClass(result.globalCounters, statusClass);
  CounterBlock* block = siteBlock(result, site);
  if (block == nullptr) return;
  countStatusClass(*block, statusClass);
  for (int32_t i = 0; i < matched; ++i) {
    WorkingCategoryBlock* category = categoryBlock(result, site, request, i);
    if (category == nullptr) continue;
    if (statusClass == 4 || statusClass == 5) countAdd(category->errors, 1);
    countDownToZero(category->pending);
    if (statusClass <= 3) timeAdd(category->responseTime, responseTime);
  }
}

// Bytes of a write at every level the connection's kind allows.
void countBytesSent(WorkingResult& result, const RequestInfo& request, int32_t kind, int32_t site,
                    ssize_t written) {
  int32_t bytes = byteCount(written);
  countAdd(result.globalCounters.bytesSent, bytes);
  if (kind != kPlainHttp) return;  // SSL: no request was scanned, so no site is known
  CounterBlock* block = siteBlock(result, site);
  if (block == nullptr) return;
  countAdd(block->bytesSent, bytes);
  int32_t matched = matchedCategoryCount(request);
  for (int32_t i = 0; i < matched; ++i) {
    if (WorkingCategoryBlock* category = categoryBlock(result, site, request, i)) {
      countAdd(category->bytesSent, bytes);
    }
  }
}

// One-slot processes flush every requestInterval counted writes.
void countTowardsFlush(int32_t kind) {
  if (kind != kPlainHttp || webServerType.load(std::memory_order_relaxed) != 0) return;
  int32_t count = currentRequestCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= requestInterval.load(std::memory_order_relaxed)) {
    currentRequestCount.store(0, std::memory_order_relaxed);
    writeResult();
  }
}

}  // namespace

void captureResponse(int d, const char* headStart, size_t headLength, ssize_t written) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  WorkingResult& result = slotResult(slot);
  const RequestInfo& request = slotRequest(slot);
  bool responseStarted = seenHttpResponseHdr(d) == 1;
  if (!responseStarted) {
    setSeenHttpRequestHdr(d, 0);
    // Any byte handed to the client ends the "closed before an answer" state, SSL included
    // (an SSL connection is never read as plain text, so no later read clears it again).
    if (written >= 0) setSeenWriteOnce(d, 1);
    markAllUpdated(result);
  }
  int32_t site = request.siteIndex;
  if (written > 0) {
    countBytesSent(result, request, kind, site, written);
    if (!responseStarted) {
      setSeenHttpResponseHdr(d, 1);
      if (kind == kPlainHttp && headStart != nullptr && headLength > 0) {
        readResponseStart(result, request, site, headStart, headLength);
      }
    }
  }
  countTowardsFlush(kind);
}

void captureFileBytes(int d, ssize_t sent) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  WorkingResult& result = slotResult(slot);
  if (sent > 0) {
    markAllUpdated(result);
    countBytesSent(result, slotRequest(slot), kind, slotRequest(slot).siteIndex, sent);
  }
  countTowardsFlush(kind);
}

}  // namespace vostrel
