// request_counting.cc -- a request's counts at the process, its site and its categories.
#include "common/counting/request_counting.h"

#include <sys/time.h>

#include <atomic>

#include "common/counting/flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/layout/process_state.h"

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

// Seconds since the request's start time.
double sinceStart(const RequestInfo& request) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return diffTime(request.startTime.seconds, request.startTime.microseconds,
                  static_cast<int>(now.tv_sec), static_cast<int>(now.tv_usec));
}

}  // namespace

void countConnectionOpened(WorkingResult& result) {
  countAdd(result.globalCounters.connections, 1);
  countAdd(result.globalCounters.activeConnections, 1);
  countSet(result.globalUpdated, 1);
}

bool countRequestStart(WorkingResult& result, RequestInfo& request, const ConfigInfo& config,
                       const RequestText& text, bool opensSiteConnection, bool awaitsAnswer) {
  countAdd(result.globalCounters.requests, 1);
  countSet(result.globalUpdated, 1);
  getMatchWebSite(config, request, text.host, text.hostLength);
  request.numCategories = 0;
  CounterBlock* block = siteBlock(result, request.siteIndex);
  if (block == nullptr) return false;

  countSet(result.siteUpdated, 1);
  if (opensSiteConnection) {
    countAdd(block->connections, 1);
    countAdd(block->activeConnections, 1);
  }
  countAdd(block->requests, 1);
  if (text.url != nullptr) matchCategory(config, text.url, request, text.urlLength);
  bool counted = false;
  forEachMatchedCategory(result, request, [awaitsAnswer, &counted](WorkingCategoryBlock& category) {
    if (awaitsAnswer) countAdd(category.pending, 1);
    countAdd(category.requests, 1);
    counted = true;
  });
  if (counted) countSet(result.categoryUpdated, 1);
  // A request that matched no category has no start time: no response time is taken for it.
  if (matchedCategoryCount(request) > 0) {
    timeval now{};
    gettimeofday(&now, nullptr);
    request.startTime.seconds = static_cast<int32_t>(now.tv_sec);
    request.startTime.microseconds = static_cast<int32_t>(now.tv_usec);
  }
  return true;
}

void countResponseStart(WorkingResult& result, const RequestInfo* answered, int32_t statusClass) {
  countStatusClass(result.globalCounters, statusClass);
  if (answered == nullptr) return;
  CounterBlock* block = siteBlock(result, answered->siteIndex);
  if (block == nullptr) return;
  countStatusClass(*block, statusClass);
  // Taken once for all the request's categories, and only when it has some.
  const double responseTime = matchedCategoryCount(*answered) > 0 ? sinceStart(*answered) : 0.0;
  forEachMatchedCategory(result, *answered,
                         [statusClass, responseTime](WorkingCategoryBlock& category) {
                           if (statusClass == 4 || statusClass == 5) countAdd(category.errors, 1);
                           countDownToZero(category.pending);
                           if (statusClass <= 3) timeAdd(category.responseTime, responseTime);
                         });
}

void countRequestSettled(WorkingResult& result, const RequestInfo& request) {
  forEachMatchedCategory(result, request,
                         [](WorkingCategoryBlock& category) { countDownToZero(category.pending); });
}

void countRequestEnd(WorkingResult& result, const RequestInfo& request, bool aborted) {
  countAdd(result.globalCounters.activeConnections, -1);
  if (aborted) countAdd(result.globalCounters.aborted, 1);
  CounterBlock* block = siteBlock(result, request.siteIndex);
  if (block == nullptr) return;
  if (aborted) {
    countAdd(block->aborted, 1);
    forEachMatchedCategory(result, request, [](WorkingCategoryBlock& category) {
      countDownToZero(category.pending);
      countAdd(category.aborted, 1);
    });
  }
  countAdd(block->activeConnections, -1);
}

void countTowardsFlush() {
  const int32_t count = currentRequestCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= requestInterval.load(std::memory_order_relaxed)) {
    currentRequestCount.store(0, std::memory_order_relaxed);
    writeResult();
  }
}

}  // namespace vostrel
