// slot_index_test.cc -- descriptor-to-slot hand-out, reuse, release, growth and exhaustion.
#include "shim/slot_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/base/process_state.h"
#include "common/counting/counting.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

class SlotIndexTest : public testing::HookTest {
 protected:
  // Selects a model with one slot per connection. With the one-slot model the lookups would answer
  // 0 and nothing here could be told apart.
  ServerModel serverType() const override { return ServerModel::kThreadedWorkers; }
  // Descriptor numbers far from the ones this program really has open.
  static constexpr int kFirst = 1000;
};

// With a single slot there is nothing to look up, so both functions answer 0 even for descriptors
// that were never registered and even with measurement off.
TEST_F(SlotIndexTest, OneSlotProcessesAlwaysAnswerZero) {
  for (int enabled : {1, 0}) {
    vostrelShimEnabled.store(enabled);
    for (int d : {0, 5, kFirst}) {
      EXPECT_EQ(GETINDEX(ServerModel::kOneSlotWorkers, d), 0);
      EXPECT_EQ(RETURNINDEX(ServerModel::kOneSlotWorkers, d), 0);
    }
  }
}

// With measurement off, GETINDEX must not record a mapping either. A leftover one would make the
// descriptor appear to own a slot once measurement is on again.
TEST_F(SlotIndexTest, MeasurementOffHandsOutNothing) {
  vostrelShimEnabled.store(0);
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst), -1);
  EXPECT_EQ(RETURNINDEX(ServerModel::kThreadedWorkers, kFirst), -1);
  EXPECT_EQ(fdFor(kFirst), -1);
}

// GETINDEX assigns a slot when the descriptor has none, while RETURNINDEX only looks one up and
// gives -1 if it is missing. The trace is 1000 to 0, 1001 to 1, 1002 to 2; after 1001 is released,
// 1007 takes slot 1 rather than slot 3.
TEST_F(SlotIndexTest, LowestFreeSlotFirstAndReuseAfterRelease) {
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst), 0);
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + 1), 1);
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + 2), 2);
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + 1), 1)
      << "a descriptor keeps its slot";
  // Gives the slot counts that have not been flushed. Release must drop the mapping only, or these
  // four requests would be lost.
  countAdd(slotResult(1).globalCounters.requests, 4);
  EXPECT_EQ(RELEASEINDEX(kFirst + 1), 0);
  EXPECT_EQ(fdFor(kFirst + 1), -1);
  EXPECT_EQ(RETURNINDEX(ServerModel::kThreadedWorkers, kFirst + 1), -1);
  EXPECT_EQ(countRead(slotResult(1).globalCounters.requests), 4) << "counts stay for the flush";
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + 7), 1);
  EXPECT_EQ(RETURNINDEX(ServerModel::kThreadedWorkers, kFirst + 7), 1);
}

TEST_F(SlotIndexTest, AHandedOutSlotIsChargedToNoSite) {
  int slot = GETINDEX(ServerModel::kThreadedWorkers, kFirst);
  // Leaves site data as a finished connection would. The next owner of the slot must start with
  // site -1 and no categories, or its bytes would be charged to site 4 before its own request is
  // read.
  slotRequest(slot).siteIndex = 4;
  slotRequest(slot).numCategories = 3;
  RELEASEINDEX(kFirst);
  ASSERT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + 3), slot);
  EXPECT_EQ(slotRequest(slot).siteIndex, -1);
  EXPECT_EQ(slotRequest(slot).numCategories, 0);
}

TEST_F(SlotIndexTest, GrowsBySeventyFiveWhenAllAreInUse) {
  const int before = usableSlots();
  // Growth stops at maxSockets, so a full step of 75 can be seen only if the limit leaves room for
  // it.
  ASSERT_GE(maxSockets.load(), before + 75);
  for (int i = 0; i < before; ++i)
    ASSERT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + i), i);
  // Marks the last old slot, to show that growth keeps existing counts. The slot is fetched again
  // through slotResult after the growth.
  countAdd(slotResult(before - 1).globalCounters.connections, 1);
  // Remembers where the log ends now, so that a message from earlier growth cannot satisfy the
  // search.
  size_t logBefore = testing::adapterLogText().size();

  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, kFirst + before), before);
  EXPECT_EQ(usableSlots(), before + 75);
  EXPECT_EQ(countRead(slotResult(before - 1).globalCounters.connections), 1);
  std::string expected = "INCREASING SOCKETS - currMax " + std::to_string(before) + ", max " +
                         std::to_string(maxSockets.load()) + ", pid=" + std::to_string(getpid());
  EXPECT_NE(testing::adapterLogText().find(expected, logBefore), std::string::npos);
  for (int i = 0; i <= before; ++i) RELEASEINDEX(kFirst + i);
}

TEST_F(SlotIndexTest, NeverGrowsBeyondTheDescriptorLimitAndReportsExhaustion) {
  const int before = usableSlots();
  // A limit 25 above the slots that exist: growth may add only those 25.
  ASSERT_TRUE(createDescriptorTable(static_cast<rlim_t>(before + 25)));
  // Reads the limit back rather than assuming it. Filling from descriptor 0 gives each descriptor
  // the slot of the same number, and the last of them need a growth step shorter than 75.
  const int limit = maxSockets.load();
  for (int d = 0; d < limit; ++d) ASSERT_EQ(GETINDEX(ServerModel::kThreadedWorkers, d), d);
  EXPECT_EQ(usableSlots(), limit);

  // Descriptor 7 loses its mapping while its slot stays in use: every slot is taken and the
  // table cannot grow.
  size_t logBefore = testing::adapterLogText().size();
  // Only the mapping goes; slot 7 is still marked as in use. GETINDEX must therefore look for a
  // new slot, find none, and leave the descriptor unmapped.
  setFdFor(7, -1);
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, 7), -1);
  EXPECT_EQ(fdFor(7), -1);
  EXPECT_EQ(usableSlots(), limit);
  std::string added = testing::adapterLogText().substr(logBefore);
  EXPECT_NE(added.find("OOOOPS ERROR!"), std::string::npos) << added;
  EXPECT_EQ(added.find("INCREASING SOCKETS"), std::string::npos) << added;

  // A later call for the same descriptor tries again and succeeds once a slot is free.
  RELEASEINDEX(3);
  // Slot 3 is the only free one, so descriptor 7 gets it instead of its old slot 7. The earlier
  // failure is not remembered against the descriptor.
  EXPECT_EQ(GETINDEX(ServerModel::kThreadedWorkers, 7), 3);
  for (int d = 0; d < limit; ++d) RELEASEINDEX(d);
}

}  // namespace
}  // namespace vostrel
