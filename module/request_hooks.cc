// request_hooks.cc -- counting a request at post-read and at logging time.
#include "module/request_hooks.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/monitor.h"
#include "common/counting/request_counting.h"
#include "common/counting/slot_table.h"
#include "common/segment/cleanup.h"

namespace vostrel {
namespace {

// 1 between a request's post-read hook and its logging hook. The server logs
// some requests it never ran post-read for (a request line it could not
// parse); those must not be counted against the previous request's site, nor
// close an open connection that was never opened.
int requestOpen = 0;

bool measuring() { return vostrelShimEnabled.load(std::memory_order_relaxed); }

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

// The Vo-Status value the application set, 0 when none.
int32_t voStatusOf(const request_rec* r) {
  const char* voStatus = ap_table_get(r->headers_out, "Vo-Status");
  if (voStatus == nullptr || voStatus[0] == '\0') return 0;
  return static_cast<int32_t>(headerNumber(voStatus));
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

}  // namespace

int onPostRead(request_rec* r) {
  if (!measuring() || r == nullptr) return DECLINED;
  ErrnoKeeper keepErrno;
  WorkingResult& result = slotResult(0);
  requestOpen = 1;
  // Each request is a connection of its own, at the process and at its site.
  countConnectionOpened(result);

  const char* host = ap_table_get(r->headers_in, "Host");
  // The bare "/" (or a shorter URI) is matched against no category.
  const char* uri = r->unparsed_uri;
  const bool categorised = uri != nullptr && uri[0] != '\0' && uri[1] != '\0';
  RequestText text{host, host == nullptr ? 0 : boundedLength(host), categorised ? uri : nullptr,
                   categorised ? boundedLength(uri) : 0};
  ConfigView config;
  countRequestStart(result, slotRequest(0), *config, text, /*opensSiteConnection=*/true,
                    /*awaitsAnswer=*/true);
  return DECLINED;
}

int onLog(request_rec* r) {
  if (!measuring() || r == nullptr) return DECLINED;
  ErrnoKeeper keepErrno;
  WorkingResult& result = slotResult(0);
  RequestInfo& request = slotRequest(0);
  bool opened = requestOpen == 1;
  requestOpen = 0;

  int32_t length = lengthOf(r);
  int32_t statusClass = statusClassOf(r->status, voStatusOf(r));
  countResponseStart(result, opened ? &request : nullptr, statusClass);
  countProcessBytesSent(result, length);
  if (opened) {
    countRequestBytesSent(result, request, length);
    countRequestEnd(result, request, /*aborted=*/false);
  }
  countTowardsFlush();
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
