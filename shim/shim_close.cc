// shim_close.cc -- the close hook: end-of-connection accounting (open connections, aborts,
// pending requests), then the real close.
#include <unistd.h>

#include <cerrno>

#include "common/counting.h"
#include "common/process_state.h"
#include "common/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/real_calls.h"
#include "shim/reentry_guard.h"
#include "shim/slot_counting.h"
#include "shim/slot_index.h"

namespace vostrel {
namespace {

void closeConnection(int d) {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  setSocketClosed(d, 1);
  setSeenHttpConnection(d, 0);
  if (typeOfSocket(d) == -1) return;
  int serverType = webServerType.load(std::memory_order_relaxed);
  int slot = RETURNINDEX(serverType, d);
  if (slot >= 0 && slot < currMaxSockets.load(std::memory_order_acquire)) {
    WorkingResult& result = slotResult(slot);
    const RequestInfo& request = slotRequest(slot);
    markAllUpdated(result);
    int32_t site = request.siteIndex;
    CounterBlock* block = siteBlock(result, site);
    countAdd(result.globalCounters.activeConnections, -1);
    if (seenWriteOnce(d) == 0) {  // closed before any answer to its last request
      countAdd(result.globalCounters.aborted, 1);
      if (block != nullptr) {
        countAdd(block->aborted, 1);
        int32_t matched = matchedCategoryCount(request);
        for (int32_t i = 0; i < matched; ++i) {
          if (WorkingCategoryBlock* category = categoryBlock(result, site, request, i)) {
            countDownToZero(category->pending);
            countAdd(category->aborted, 1);
          }
        }
      }
    }
    if (block != nullptr) countAdd(block->activeConnections, -1);
    if (serverType != 0) RELEASEINDEX(d);
  }
  // A second close of the number, or its reuse for something unmeasured, counts nothing again.
  setTypeOfSocket(d, -1);
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) int close(int d) {
  if (vostrel::vostrelShimEnabled.load(std::memory_order_relaxed) == 1 && !vostrel::insideShim() &&
      vostrel::descriptorInTable(d)) {
    vostrel::closeConnection(d);
  }
  auto real = vostrel::real_close();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(d);
}

}  // extern "C"
