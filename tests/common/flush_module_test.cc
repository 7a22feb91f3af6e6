// flush_module_test.cc -- the module's copy of writeResult against a real segment.
#include <gtest/gtest.h>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/flush.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "tests/common/ipc_fixture.h"

namespace vostrel {
namespace {

// Stops the build when kModule is false, so this test cannot pass while exercising some other
// variant's writeResult.
static_assert(kModule, "this test checks the module's copy");

// The slot's 2 requests must outlive the flush made before a segment exists and then move once,
// leaving 0 behind.
TEST(ModuleFlush, ReturnsWithoutASegmentAndFlushesWithOne) {
  ASSERT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
  WorkingResult& slot = slotResult(0);
  countAdd(slot.globalCounters.requests, 2);
  slot.globalUpdated = 1;
  writeResult();  // no segment attached yet
  EXPECT_EQ(slot.globalCounters.requests, 2);
  testing::TestSegment segment(1);
  // Raising the segment's version to 3 makes the refresh at the end of a flush visible through
  // configInfoVersion().
  segment.config()->configVersion = 3;
  writeResult();
  EXPECT_EQ(segment.bucket(0)->globalCounters.requests, 2);
  EXPECT_EQ(segment.bucket(0)->globalUpdated, 1);
  EXPECT_EQ(slot.globalCounters.requests, 0);
  EXPECT_EQ(configInfoVersion(), 3);
  EXPECT_EQ(segment.semaphore(0).value(), 1);
}

}  // namespace
}  // namespace vostrel
