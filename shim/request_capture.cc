// request_capture.cc -- counting what the server reads from a measured connection.
#include "shim/request_capture.h"

#include <sys/time.h>

#include <climits>

#include "common/config_copy.h"
#include "common/http_scan.h"
#include "common/process_state.h"
#include "common/site_match.h"
#include "common/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/reentry_guard.h"
#include "shim/slot_counting.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

constexpr int32_t kSslConnection = 1;

// The first read of a request: scan, match, count the request at site and category level.
// Answers the request's site (-1 when none).
int32_t startRequest(int d, WorkingResult& result, RequestInfo& request, const char* scanStart,
                     size_t scanLength) {
  HeaderEntry entries[kHeaderEntries];
  int length = scanLength > INT_MAX ? INT_MAX : static_cast<int>(scanLength);
  parseHttpHeader(scanStart, length, entries);

  ConfigView view;  // one consistent configuration for both matches
  getMatchWebSite(*view, request, entries[kHostEntry].start, entries[kHostEntry].length);
  int32_t site = request.siteIndex;
  CounterBlock* block = siteBlock(result, site);
  if (block == nullptr) return -1;

  if (seenHttpConnection(d) == 1) {
    setSeenHttpConnection(d, 0);
    countAdd(block->connections, 1);
    countAdd(block->activeConnections, 1);
  }
  countAdd(block->requests, 1);
  matchCategory(*view, entries[kUrlEntry].start, request, entries[kUrlEntry].length);
  int32_t matched = matchedCategoryCount(request);
  for (int32_t i = 0; i < matched; ++i) {
    if (WorkingCategoryBlock* category = categoryBlock(result, site, request, i)) {
      countAdd(category->pending, 1);
      countAdd(category->requests, 1);
    }
  }
  if (matched > 0) {
    timeval now{};
    gettimeofday(&now, nullptr);
    request.startTime.seconds = static_cast<int32_t>(now.tv_sec);
    request.startTime.microseconds = static_cast<int32_t>(now.tv_usec);
  }
  return site;
}

}  // namespace

void captureRequest(int d, const char* scanStart, size_t scanLength, ssize_t received) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  int32_t kind = typeOfSocket(d);
  int slot = GETINDEX(webServerType.load(std::memory_order_relaxed), d);
  if (slot < 0) return;
  WorkingResult& result = slotResult(slot);
  if (kind != kSslConnection) {
    markAllUpdated(result);
    setSeenHttpResponseHdr(d, 0);
    setSeenWriteOnce(d, 0);
  }
  countAdd(result.globalCounters.bytesReceived, byteCount(received));
  if (kind == kSslConnection) return;  // encrypted: nothing to scan, no site to charge

  RequestInfo& request = slotRequest(slot);
  int32_t site;
  if (seenHttpRequestHdr(d) == 0) {
    setSeenHttpRequestHdr(d, 1);
    countAdd(result.globalCounters.requests, 1);
    if (scanStart == nullptr || scanLength == 0) {
      // Unscannable: charged to no site, not to the site of the slot's previous request.
      request.siteIndex = -1;
      request.numCategories = 0;
      return;
    }
    site = startRequest(d, result, request, scanStart, scanLength);
  } else {
    site = request.siteIndex;
  }
  if (CounterBlock* block = siteBlock(result, site)) {
    countAdd(block->bytesReceived, byteCount(received));
  }
}

}  // namespace vostrel
