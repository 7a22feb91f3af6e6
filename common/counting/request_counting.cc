// request_counting.cc -- a request's counts at the process, its site and its categories.
#include "common/counting/request_counting.h"

#include <atomic>

#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/extension_counting.h"
#include "common/counting/flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/counting/thread_extension.h"

namespace vostrel {
namespace {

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

bool extensionOn() { return extensionCounting.load(std::memory_order_relaxed); }
bool threaded() { return extensionThreaded.load(std::memory_order_relaxed); }

// A level part one down: in a thread's own copy it may go below 0 (the request entered in another
// thread); the shared copy stays at 0 or above.
void levelDown(int64_t& level, const ExtensionTarget& target) {
  if (target.base == reinterpret_cast<char*>(&workingExtension)) {
    inFlightDown(level, target.atomic);
  } else {
    extensionAdd(reinterpret_cast<uint64_t&>(level), ~uint64_t{0}, false);
  }
}

// Calls f with each extension block a request counts in: the process's, then (when `request` is
// known and has a site) its site's and each matched category's.
template <typename F>
void forEachExtensionLevel(const ExtensionTarget& target, const RequestInfo* request, F&& f) {
  f(targetBlock(target, kProcessBlock));
  if (request == nullptr) return;
  const int32_t site = request->siteIndex;
  if (site < 0 || site >= kMaxSites) return;
  f(targetBlock(target, siteBlock(site)));
  const int32_t matched = matchedCategoryCount(*request);
  for (int32_t i = 0; i < matched; ++i) {
    const int32_t category = request->categories[i];
    if (category >= 0 && category < kMaxCategories) {
      f(targetBlock(target, categoryBlock(site, category)));
    }
  }
}

// In flight +1 at the process, the site and each category.
void enterInFlight(RequestInfo& request) {
  const ExtensionTarget target = extensionTarget(threaded());
  request.inFlight = 1;
  forEachExtensionLevel(target, &request, [&target](ExtensionBlock& block) {
    inFlightUp(block.inFlight, target.atomic);
  });
}

// In flight -1 where enterInFlight counted it, once: the request's flag says whether it still is.
void leaveInFlight(RequestInfo& request) {
  if (request.inFlight == 0) return;
  request.inFlight = 0;
  const ExtensionTarget target = extensionTarget(threaded());
  forEachExtensionLevel(target, &request,
                        [&target](ExtensionBlock& block) { levelDown(block.inFlight, target); });
}

// A response of `statusClass` answering `answered` (null: none known), `nanos` after its start;
// the answered request leaves in flight in the same walk over its levels.
void countExtensionResponse(RequestInfo* answered, int32_t statusClass, bool timed,
                            uint64_t nanos) {
  const ExtensionTarget target = extensionTarget(threaded());
  const int status = statusIndexOf(statusClass);
  const int bucket = timed ? histogramIndexOf(nanos) : 0;
  const bool leaving = answered != nullptr && answered->inFlight != 0;
  if (leaving) answered->inFlight = 0;
  forEachExtensionLevel(target, answered, [&](ExtensionBlock& block) {
    extensionResponseAt(block, status, bucket, nanos, timed, target.atomic);
    if (leaving) levelDown(block.inFlight, target);
  });
}

// The request's categories no longer count it pending, once: its flag says whether they do.
void leavePending(WorkingResult& result, RequestInfo& request) {
  if (request.pending == 0) return;
  request.pending = 0;
  forEachMatchedCategory(result, request,
                         [](WorkingCategoryBlock& category) { countDownToZero(category.pending); });
}

// The connection's open site becomes `site` (-1: none): one down where it was, one up there.
void moveOpenSite(WorkingResult& result, uint8_t& openSite, int32_t site) {
  const int32_t held = static_cast<int32_t>(openSite) - 1;
  if (held == site) return;
  if (CounterBlock* block = siteBlock(result, held)) countAdd(block->activeConnections, -1);
  CounterBlock* block = siteBlock(result, site);
  if (block != nullptr) countAdd(block->activeConnections, 1);
  openSite = block != nullptr ? static_cast<uint8_t>(site + 1) : 0;
  countSet(result.siteUpdated, 1);
}

}  // namespace

void countConnectionOpened(WorkingResult& result) {
  countAdd(result.globalCounters.connections, 1);
  countAdd(result.globalCounters.activeConnections, 1);
  countSet(result.globalUpdated, 1);
}

bool countRequestStart(WorkingResult& result, RequestInfo& request, const ConfigInfo& config,
                       const RequestText& text, bool opensSiteConnection, bool awaitsAnswer,
                       uint8_t* openSite) {
  // A request left in flight or pending here by an answer the hooks could not read ends now.
  leaveInFlight(request);
  leavePending(result, request);
  countAdd(result.globalCounters.requests, 1);
  countSet(result.globalUpdated, 1);
  // The block's index, found once for both matches.
  const MatchIndex* index = publishedMatchIndex(config);
  getMatchWebSite(config, index, request, text.host, text.hostLength, text.secure);
  request.numCategories = 0;
  CounterBlock* block = siteBlock(result, request.siteIndex);
  if (block != nullptr) {
    countSet(result.siteUpdated, 1);
    if (opensSiteConnection) {
      countAdd(block->connections, 1);
      if (openSite == nullptr) countAdd(block->activeConnections, 1);
    }
    countAdd(block->requests, 1);
    if (text.url != nullptr) matchCategory(config, index, text.url, request, text.urlLength);
    bool counted = false;
    forEachMatchedCategory(result, request,
                           [awaitsAnswer, &counted](WorkingCategoryBlock& category) {
                             if (awaitsAnswer) countAdd(category.pending, 1);
                             countAdd(category.requests, 1);
                             counted = true;
                           });
    if (counted) countSet(result.categoryUpdated, 1);
    if (counted && awaitsAnswer) request.pending = 1;
  }
  if (openSite != nullptr)
    moveOpenSite(result, *openSite, block != nullptr ? request.siteIndex : -1);
  // One clock read: the start of the response times of the histograms and of the categories.
  // Without the extension only a request with categories needs it.
  const bool extension = extensionOn();
  if (extension || matchedCategoryCount(request) > 0) {
    monotonicNow(&request.startTime.seconds, &request.startTime.nanoseconds);
  } else {
    request.startTime = {0, 0};
  }
  if (extension && awaitsAnswer) enterInFlight(request);
  return block != nullptr;
}

void countResponseStart(WorkingResult& result, RequestInfo* answered, int32_t statusClass) {
  countStatusClass(result.globalCounters, statusClass);
  const bool extension = extensionOn();
  // One clock read for the histograms and the categories, when a started request needs it.
  const bool timed = answered != nullptr &&
                     (answered->startTime.seconds != 0 || answered->startTime.nanoseconds != 0);
  uint64_t nanos = 0;
  if (timed && (extension || matchedCategoryCount(*answered) > 0)) {
    int32_t seconds = 0;
    int32_t nanoseconds = 0;
    monotonicNow(&seconds, &nanoseconds);
    nanos = nanosSinceStart(*answered, seconds, nanoseconds);
  }
  if (extension) countExtensionResponse(answered, statusClass, timed, nanos);
  if (answered == nullptr) return;
  CounterBlock* block = siteBlock(result, answered->siteIndex);
  if (block == nullptr) return;
  countStatusClass(*block, statusClass);
  const double responseTime = static_cast<double>(nanos) / 1e9;
  const bool wasPending = answered->pending != 0;
  answered->pending = 0;
  forEachMatchedCategory(result, *answered,
                         [statusClass, responseTime, wasPending](WorkingCategoryBlock& category) {
                           if (statusClass == 4 || statusClass == 5) countAdd(category.errors, 1);
                           if (wasPending) countDownToZero(category.pending);
                           if (statusClass <= 3) timeAdd(category.responseTime, responseTime);
                         });
}

void countRequestSettled(WorkingResult& result, RequestInfo& request) {
  leaveInFlight(request);
  leavePending(result, request);
}

void countRequestAborted(WorkingResult& result, RequestInfo& request) {
  leaveInFlight(request);
  leavePending(result, request);
  countAdd(result.globalCounters.aborted, 1);
  CounterBlock* block = siteBlock(result, request.siteIndex);
  if (block == nullptr) return;
  countAdd(block->aborted, 1);
  forEachMatchedCategory(result, request,
                         [](WorkingCategoryBlock& category) { countAdd(category.aborted, 1); });
}

void countRequestEnd(WorkingResult& result, RequestInfo& request, bool aborted, uint8_t* openSite) {
  if (aborted) {
    countRequestAborted(result, request);
  } else {
    leaveInFlight(request);
    leavePending(result, request);
  }
  countAdd(result.globalCounters.activeConnections, -1);
  if (openSite != nullptr) {
    moveOpenSite(result, *openSite, -1);
  } else if (CounterBlock* block = siteBlock(result, request.siteIndex)) {
    countAdd(block->activeConnections, -1);
  }
}

void countHttp2Request(const RequestInfo& request) {
  if (!extensionOn()) return;
  const ExtensionTarget target = extensionTarget(threaded());
  forEachExtensionLevel(target, &request, [&target](ExtensionBlock& block) {
    extensionAdd(block.http2Requests, 1, target.atomic);
  });
}

void countRequestWithdrawn(WorkingResult& result, RequestInfo& request, bool http2) {
  leaveInFlight(request);
  leavePending(result, request);
  countDownToZero(result.globalCounters.requests);
  if (CounterBlock* block = siteBlock(result, request.siteIndex)) {
    countDownToZero(block->requests);
    forEachMatchedCategory(result, request, [](WorkingCategoryBlock& category) {
      countDownToZero(category.requests);
    });
  }
  if (!http2 || !extensionOn()) return;
  const ExtensionTarget target = extensionTarget(threaded());
  forEachExtensionLevel(target, &request, [&target](ExtensionBlock& block) {
    // A count far below 2^63: down to zero as a signed word.
    inFlightDown(reinterpret_cast<int64_t&>(block.http2Requests), target.atomic);
  });
}

void countTowardsFlush() {
  const int32_t count = currentRequestCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= requestInterval.load(std::memory_order_relaxed)) {
    currentRequestCount.store(0, std::memory_order_relaxed);
    writeResult();
  }
}

}  // namespace vostrel
