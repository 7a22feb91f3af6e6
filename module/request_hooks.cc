// request_hooks.cc -- counting a request at post-read and at logging time.
#include "module/request_hooks.h"

#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/flush.h"
#include "common/counting/monitor.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/counting/slot_table.h"
#include "common/layout/errno_keeper.h"
#include "common/layout/process_state.h"
#include "common/layout/records.h"
#include "common/segment/cleanup.h"

namespace vostrel {
namespace {

// 1 between a request's post-read hook and its logging hook. The server logs
// some requests it never ran post-read for (a request line it could not
// parse); those must not be counted against the previous request's site, nor
// close an open connection that was never opened.
int requestOpen = 0;

bool measuring() { return vostrelShimEnabled.load(std::memory_order_relaxed) == 1; }

int boundedLength(const char* text) {
  size_t length = std::strlen(text);
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

// The leading decimal number of a header value as atol reads it, clamped to
// what a counter holds.
long headerNumber(const char* value) {
  long number = std::strtol(value, nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return number;
}

int statusOf(const request_rec* r) {
  const char* voStatus = ap_table_get(r->headers_out, "Vo-Status");
  if (voStatus != nullptr && voStatus[0] != '\0') {
    long value = headerNumber(voStatus);
    if (value != 0) return static_cast<int>(value);
  }
  return r->status;
}

int32_t nonNegative(long value) {
  if (value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// The response's length: its Content-Length header, else the body bytes
// sent, else the length the server computed.
int32_t lengthOf(const request_rec* r) {
  const char* header = ap_table_get(r->headers_out, "Content-length");
  if (header == nullptr) header = ap_table_get(r->headers_out, "Content-Length");
  int32_t length = header == nullptr ? 0 : nonNegative(headerNumber(header));
  if (length == 0) length = nonNegative(r->bytes_sent);
  if (length == 0) length = nonNegative(r->clength);
  return length;
}

void countClass(CounterBlock& block, int statusClass) {
  switch (statusClass) {
    case 3:
      countAdd(block.status3xx, 1);
      break;
    case 4:
      countAdd(block.status4xx, 1);
      countAdd(block.errors, 1);
      break;
    case 5:
      countAdd(block.status5xx, 1);
      countAdd(block.errors, 1);
      break;
    default:
      break;
  }
}

bool validSite(int site) { return site >= 0 && site < kMaxSites; }
bool validCategory(int category) { return category >= 0 && category < kMaxCategories; }
int matchedCategories(const RequestInfo& request) {
  int count = request.numCategories;
  if (count < 0) return 0;
  return count > kMaxCategories ? kMaxCategories : count;
}

}  // namespace

int onPostRead(request_rec* r) {
  if (!measuring() || r == nullptr) return DECLINED;
  ErrnoKeeper keepErrno;
  WorkingResult& result = slotResult(0);
  RequestInfo& request = slotRequest(0);
  requestOpen = 1;
  countAdd(result.globalCounters.connections, 1);
  countAdd(result.globalCounters.requests, 1);
  countAdd(result.globalCounters.activeConnections, 1);
  countSet(result.globalUpdated, 1);

  const char* host = ap_table_get(r->headers_in, "Host");
  if (host == nullptr) {
    request.siteIndex = -1;
    return DECLINED;
  }
  ConfigView config;
  getMatchWebSite(*config, request, host, boundedLength(host));
  int site = request.siteIndex;
  if (!validSite(site)) {
    request.siteIndex = -1;
    return DECLINED;
  }
  countSet(result.siteUpdated, 1);
  CounterBlock& siteBlock = result.siteCounters[site];
  countAdd(siteBlock.connections, 1);
  countAdd(siteBlock.requests, 1);
  countAdd(siteBlock.activeConnections, 1);

  const char* uri = r->unparsed_uri;
  if (uri == nullptr || uri[0] == '\0' || uri[1] == '\0') {
    request.numCategories = 0;
    return DECLINED;
  }
  matchCategory(*config, uri, request, boundedLength(uri));
  int matched = matchedCategories(request);
  for (int i = 0; i < matched; ++i) {
    int category = request.categories[i];
    if (!validCategory(category)) continue;
    WorkingCategoryBlock& block = result.categoryCounters[site][category];
    countAdd(block.pending, 1);
    countAdd(block.requests, 1);
    countSet(result.categoryUpdated, 1);
  }
  if (matched > 0) {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    request.startTime.seconds = static_cast<int32_t>(now.tv_sec);
    request.startTime.microseconds = static_cast<int32_t>(now.tv_usec);
  }
  return DECLINED;
}

int onLog(request_rec* r) {
  if (!measuring() || r == nullptr) return DECLINED;
  ErrnoKeeper keepErrno;
  WorkingResult& result = slotResult(0);
  RequestInfo& request = slotRequest(0);
  currentRequestCount.fetch_add(1, std::memory_order_relaxed);

  int statusClass = statusOf(r) / 100;
  int32_t length = lengthOf(r);
  bool opened = requestOpen == 1;
  requestOpen = 0;

  countClass(result.globalCounters, statusClass);
  if (opened) countAdd(result.globalCounters.activeConnections, -1);
  countAdd(result.globalCounters.bytesSent, length);

  int site = request.siteIndex;
  if (opened && validSite(site)) {
    CounterBlock& siteBlock = result.siteCounters[site];
    countAdd(siteBlock.bytesSent, length);
    countClass(siteBlock, statusClass);
    countAdd(siteBlock.activeConnections, -1);
    int matched = matchedCategories(request);
    if (matched > 0) {
      struct timeval now;
      ::gettimeofday(&now, nullptr);
      double elapsed = diffTime(request.startTime.seconds, request.startTime.microseconds,
                                static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
      for (int i = 0; i < matched; ++i) {
        int category = request.categories[i];
        if (!validCategory(category)) continue;
        WorkingCategoryBlock& block = result.categoryCounters[site][category];
        if (statusClass == 4 || statusClass == 5) countAdd(block.errors, 1);
        countAdd(block.bytesSent, length);
        countDownToZero(block.pending);
        if (statusClass <= 3) timeAdd(block.responseTime, elapsed);
      }
    }
  }

  if (currentRequestCount.load(std::memory_order_relaxed) >=
      requestInterval.load(std::memory_order_relaxed)) {
    currentRequestCount.store(0, std::memory_order_relaxed);
    writeResult();
  }
  return DECLINED;
}

void onChildInit(server_rec* /*server*/, pool* /*childPool*/) {
  ErrnoKeeper keepErrno;
  int32_t pid = static_cast<int32_t>(::getpid());
  currentPid.store(pid);
  if (measuring()) {
    int32_t buckets = numStructures.load();
    bucketNumber.store(buckets > 0 ? pid % buckets : 0);
    // An idle child's counts must still arrive within the flush interval, and a publication be
    // taken within a second, not only at its next logged requests.
    startMonitorThread();
  }
}

void onChildExit(server_rec* /*server*/, pool* /*childPool*/) {
  ErrnoKeeper keepErrno;
  cleanup();
}

}  // namespace vostrel
