// request_counting.h -- counting one request at every level it reaches: the process (the global
// block), the request's site and each of its matched categories.
//
// The one set of counting operations of both deliverables: the shim's capture hooks call them
// from a connection's reads, writes and close, the module's hooks from the server's post-read
// and logging steps. What differs between them (when a request starts or ends, which bytes
// belong to it) stays with the hooks.
//
// Every change goes through counting.h, so the monitor thread may take the counters at any time;
// site and category numbers are bounds-checked (slot_counting.h). Called by the thread serving
// the slot's connection (one at a time per slot); no allocation, no lock.
#pragma once

#include <cstdint>

#include "common/counting/counting.h"
#include "common/counting/slot_counting.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace vostrel {

// What a request names: its Host value and its URL.
struct RequestText {
  const char* host;  // null (or empty): the request matches no site
  int hostLength;
  const char* url;  // null: matched against no category
  int urlLength;
  bool secure = false;  // on an SSL endpoint: a Host's port 443 is a default port too
};

// Calls visit(block) for the block of each of the request's matched categories that lies in
// the record (none when the request has no site).
template <class Visit>
inline void forEachMatchedCategory(WorkingResult& result, const RequestInfo& request, Visit visit) {
  const int32_t matched = matchedCategoryCount(request);
  for (int32_t i = 0; i < matched; ++i) {
    if (WorkingCategoryBlock* category = categoryBlock(result, request.siteIndex, request, i)) {
      visit(*category);
    }
  }
}

// A connection opens: connections and open connections of the process.
void countConnectionOpened(WorkingResult& result);

// A request whose Host and URL are known: requests of the process; `request` gets the site the
// host names and, when there is one, the categories the URL matches (numCategories 0 else), and
// requests move at the site and at each category, with pending +1 there when `awaitsAnswer`
// (a request the RequestInfo held before and still pending is settled first).
// `opensSiteConnection`: the site's connections move too. `openSite` (null: the request is a
// connection of its own, as in the module, and `opensSiteConnection` opens it at its site) is
// 1 + the site whose open connections the connection counts, 0 none: the connection moves to
// the request's site (or to none), so that each connection is open at one site at most. The request
// gets its start time (CLOCK_MONOTONIC) when the extension counts, else only when it matched a
// category. With the extension, a request that `awaitsAnswer` is in flight at the process, its
// site and categories until it is answered, settled or ended (once; a request still in flight
// when its RequestInfo is reused for the next one leaves first). Each block's update flag is set
// where it moved. Answers whether a site matched.
bool countRequestStart(WorkingResult& result, RequestInfo& request, const ConfigInfo& config,
                       const RequestText& text, bool opensSiteConnection, bool awaitsAnswer,
                       uint8_t* openSite = nullptr);

// The class of a response's status: `override` (a Vo-Status value) when it is not 0, else
// `status`; divided by 100 toward zero.
inline int32_t statusClassOf(int32_t status, int32_t override) {
  return (override != 0 ? override : status) / 100;
}

// A response's final status, answering `answered` (null: no request is known to wait for it,
// and the status counts for the process only). Classes 3, 4 and 5 move the status counters
// (4 and 5 errors too) of the process and of the request's site; each matched category counts
// an error for 4 and 5, is no longer pending, and for a class up to 3 adds the time since the
// request's start. The extension counts the class (statusIndexOf) at the process, the site and
// the categories, and the response time in their histograms; the request leaves in flight. One
// clock read serves both.
void countResponseStart(WorkingResult& result, RequestInfo* answered, int32_t statusClass);

// Bytes a call moved, at the process level: every byte, whether or not a request owns it.
inline void countProcessBytesSent(WorkingResult& result, int32_t bytes) {
  countAddBytes(result.globalCounters.bytesSent, result.carries.globalSent, bytes);
}
inline void countProcessBytesReceived(WorkingResult& result, int32_t bytes) {
  countAddBytes(result.globalCounters.bytesReceived, result.carries.globalReceived, bytes);
}

// Bytes sent for `request`: at its site and each of its matched categories.
inline void countRequestBytesSent(WorkingResult& result, const RequestInfo& request,
                                  int32_t bytes) {
  const int32_t site = request.siteIndex;
  CounterBlock* block = siteBlock(result, site);
  if (block == nullptr) return;
  countAddBytes(block->bytesSent, result.carries.siteSent[site], bytes);
  const int32_t matched = matchedCategoryCount(request);
  for (int32_t i = 0; i < matched; ++i) {
    if (WorkingCategoryBlock* category = categoryBlock(result, site, request, i)) {
      countAddBytes(category->bytesSent, result.carries.categorySent[site][request.categories[i]],
                    bytes);
    }
  }
}

// Bytes received for a request of `site` (-1: none): at the site.
inline void countSiteBytesReceived(WorkingResult& result, int32_t site, int32_t bytes) {
  if (CounterBlock* block = siteBlock(result, site)) {
    countAddBytes(block->bytesReceived, result.carries.siteReceived[site], bytes);
  }
}

// A request that will get no answer the hooks can read: its categories are no longer pending,
// and it is no longer in flight.
void countRequestSettled(WorkingResult& result, RequestInfo& request);

// A request that ends before any answer while its connection goes on (an HTTP/2 stream the
// client reset, or one its connection's end left unanswered): aborts at the process, its site
// and each matched category, which is no longer pending; it is no longer in flight.
void countRequestAborted(WorkingResult& result, RequestInfo& request);

// An HTTP/2 request, just counted by countRequestStart: with the extension, one more HTTP/2
// request at the process, its site and each matched category (HTTP/1 is every other request).
void countHttp2Request(const RequestInfo& request);

// A request counted by countRequestStart that turns out to be none (an HTTP/2 stream the server
// refused: the client asks again): requests at the process, its site and each matched category
// one down again, with its HTTP/2 count when `http2`; no longer pending nor in flight. Each count
// goes down only while it is above 0: when a flush took the request's count already, it stays
// counted (a count never goes negative in a bucket).
void countRequestWithdrawn(WorkingResult& result, RequestInfo& request, bool http2);

// The connection that carried `request` as its last one ends (the module counts every request
// as a connection of its own): open connections of the process go down, and those of the site
// `openSite` names (see countRequestStart; null: the request's site). `aborted` (it ended
// before any answer): aborts at the process, the site and each matched category. The request
// is no longer pending nor in flight.
void countRequestEnd(WorkingResult& result, RequestInfo& request, bool aborted,
                     uint8_t* openSite = nullptr);

// One-slot processes flush every requestInterval counted events (a shim's writes, a module's
// logged requests): counts one and, at the interval, restarts the count and calls writeResult.
void countTowardsFlush();

}  // namespace vostrel
