// result_ops_test.cc -- slot creation, record resets and response times; built
// against both copies (kModule tells which one runs).
#include "common/counting/result_ops.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/slot_table.h"
#include "tests/support/case_name.h"

namespace vostrel {
namespace {

// The first pair is the earlier time, the second the later one, in seconds and microseconds.
struct DiffCase {
  int s1, u1, s2, u2;
  double expected;
};

class DiffTime : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTime, GivesElapsedSecondsNeverNegative) {
  const DiffCase& c = GetParam();
  EXPECT_DOUBLE_EQ(diffTime(c.s1, c.u1, c.s2, c.u2), c.expected);
}

// 10.9 s to 11.1 s gives 0.2 although the microseconds go down, and an end 1 microsecond before
// the start gives 0, not a negative time. 2147483647 + 1 wraps to -2147483648 in 32 bits, so the
// last case is 1 second and not a step back; it is written -2147483647 - 1 because 2147483648 does
// not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Cases, DiffTime,
                         ::testing::Values(DiffCase{10, 900000, 11, 100000, 0.2},
                                           DiffCase{10, 0, 10, 0, 0.0}, DiffCase{10, 0, 9, 0, 0.0},
                                           DiffCase{10, 500, 10, 499, 0.0},
                                           DiffCase{0, 0, 3, 250000, 3.25},
                                           // 32-bit wrap of the seconds word
                                           DiffCase{2147483647, 0, -2147483647 - 1, 0, 1.0}),
                         [](const ::testing::TestParamInfo<DiffCase>& info) {
                           const DiffCase& c = info.param;
                           using vostrel::testing::numberName;
                           // gtest accepts only letters, digits and underscores in these names and
                           // wants each one once, so both times go in.
                           return "From" + numberName(c.s1) + "s" + numberName(c.u1) + "usTo" +
                                  numberName(c.s2) + "s" + numberName(c.u2) + "us";
                         });

// Fills every byte of a record, so a reset that misses a word shows.
template <class Record>
void scribble(Record& record) {
  // Each 32-bit word becomes 0x11111111, the value the tests look for in what must survive a
  // reset.
  std::memset(static_cast<void*>(&record), 0x11, sizeof record);
  // checkPart reads this same element, so the indexes in both places have to change together.
  record.categoryCounters[3][4].responseTime = 2.5;
}

TEST(ReinitializeResult, FullResetOfEverythingLeavesOnlySemId) {
  ResultStruct bucket;
  scribble(bucket);
  reinitializeResult(bucket, 1, kPartAll);
  // The comparison is bytewise, so any padding counts as well; zeroing the expected record with
  // memset gives its padding a known value.
  ResultStruct expected;
  std::memset(&expected, 0, sizeof expected);
  expected.semId = 0x11111111;
  EXPECT_EQ(std::memcmp(&bucket, &expected, sizeof bucket), 0);
}

// What each selector clears: (global, sites, categories).
struct PartCase {
  // 1 also clears the levels, activeConnections and pending; 0 keeps them, as they describe what
  // is open now and not what an interval added.
  int full;
  int part;
  bool global, sites, categories;
};

class ReinitializePart : public ::testing::TestWithParam<PartCase> {};

template <class Record>
void checkPart(const PartCase& c) {
  Record record;
  scribble(record);
  const int32_t marked = 0x11111111;
  reinitializeResult(record, c.full, c.part);
  // A level is cleared only if its block is selected and the reset is full. For {0, kPartSites}, a
  // site's connections goes to 0 while its activeConnections stays 0x11111111.
  auto cleared = [&](bool selected, bool level) { return selected && (!level || c.full == 1); };
  EXPECT_EQ(record.globalCounters.requests == 0, c.global);
  EXPECT_EQ(record.globalCounters.status5xx == 0, c.global);
  EXPECT_EQ(record.globalCounters.activeConnections == 0, cleared(c.global, true));
  EXPECT_EQ(record.globalUpdated == 0, c.global);
  EXPECT_EQ(record.siteCounters[9].connections == 0, c.sites);
  EXPECT_EQ(record.siteCounters[0].activeConnections == 0, cleared(c.sites, true));
  EXPECT_EQ(record.siteUpdated == 0, c.sites);
  EXPECT_EQ(record.categoryCounters[9][14].aborted == 0, c.categories);
  EXPECT_EQ(record.categoryCounters[3][4].responseTime == 0.0, c.categories);
  EXPECT_EQ(record.categoryCounters[0][0].pending == 0, cleared(c.categories, true));
  EXPECT_EQ(record.categoryUpdated == 0, c.categories);
  EXPECT_EQ(record.semId, marked);
}

TEST_P(ReinitializePart, ClearsTheSelectedBlocksOfABucket) { checkPart<ResultStruct>(GetParam()); }
TEST_P(ReinitializePart, ClearsTheSelectedBlocksOfAWorkingRecord) {
  checkPart<WorkingResult>(GetParam());
}

// Each named selector runs with both values of full. 4 and -1 match no selector and have to clear
// nothing, even in a full reset.
INSTANTIATE_TEST_SUITE_P(Cases, ReinitializePart,
                         ::testing::Values(PartCase{1, kPartCategories, false, false, true},
                                           PartCase{1, kPartGlobal, true, false, false},
                                           PartCase{1, kPartAll, true, true, true},
                                           PartCase{1, kPartSites, false, true, false},
                                           PartCase{0, kPartCategories, false, false, true},
                                           PartCase{0, kPartGlobal, true, false, false},
                                           PartCase{0, kPartAll, true, true, true},
                                           PartCase{0, kPartSites, false, true, false},
                                           PartCase{1, 4, false, false, false},
                                           PartCase{1, -1, false, false, false}),
                         [](const ::testing::TestParamInfo<PartCase>& info) {
                           const PartCase& c = info.param;
                           // The number is the fallback for selectors without a name; the prefix
                           // in the return keeps the two runs of one selector apart.
                           std::string part = "Part" + vostrel::testing::numberName(c.part);
                           if (c.part == kPartAll) part = "All";
                           if (c.part == kPartGlobal) part = "Global";
                           if (c.part == kPartSites) part = "Sites";
                           if (c.part == kPartCategories) part = "Categories";
                           return (c.full == 1 ? "Full" : "Interval") + part;
                         });

TEST(ReinitializeRequestInfo, ClearsEverythingButTheStartTime) {
  RequestInfo request;
  std::memset(&request, 0x22, sizeof request);
  reinitializeRequestInfo(request);
  // A cleared request holds site 0, which is a valid index, and not the -1 that marks a request
  // without a site.
  EXPECT_EQ(request.siteIndex, 0);
  EXPECT_EQ(request.numCategories, 0);
  for (int32_t category : request.categories) EXPECT_EQ(category, 0);
  EXPECT_EQ(request.startTime.seconds, 0x22222222);
  EXPECT_EQ(request.startTime.nanoseconds, 0x22222222);
  EXPECT_EQ(request.inFlight, 0x22222222);  // released only by the counting that set it
}

// The slot table only grows: these need the fresh process ctest gives each test.
class CreateResultStruct : public ::testing::Test {
 protected:
  // Slots made by another test in the same process would upset the exact counts below, so the test
  // skips instead of failing.
  void SetUp() override {
    if (currMaxSockets.load() != 0)
      GTEST_SKIP() << "needs a fresh process; ctest runs each test alone";
  }
};

TEST_F(CreateResultStruct, OneSlotForTypeZero) {
  // Set beforehand so that the last check can tell that a successful creation leaves it at 1; a
  // failing one sets it to 0.
  vostrelShimEnabled = 1;
  ASSERT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
  EXPECT_EQ(currMaxSockets.load(), 1);
  EXPECT_EQ(slotRequest(0).siteIndex, 0);
  EXPECT_EQ(slotResult(0).globalUpdated, 0);
  EXPECT_EQ(slotInUse(0), 0);
  EXPECT_EQ(vostrelShimEnabled.load(), 1);
}

TEST_F(CreateResultStruct, SeventyFiveSlotsForThreadedServers) {
  vostrelShimEnabled = 1;
  ASSERT_EQ(createResultStruct(ServerModel::kThreadedWorkers), 1);
  EXPECT_EQ(currMaxSockets.load(), kSlotChunk);
  for (int i = 0; i < kSlotChunk; ++i) {
    EXPECT_EQ(slotRequest(i).numCategories, 0);
    EXPECT_EQ(slotResult(i).categoryCounters[9][14].pending, 0);
  }
  // Asking again keeps what exists.
  EXPECT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
  // The second call asks for a model that needs 1 slot, yet the 75 stay: success means that slots
  // exist, not that their number fits the model.
  EXPECT_EQ(currMaxSockets.load(), kSlotChunk);
}

// Expected slot count per server type, with one column for each copy: the module refuses types 1
// and 2, which the shim serves with 75 slots.
struct TypeCase {
  int type;
  int shimSlots;    // -1: creation fails
  int moduleSlots;  // -1: creation fails
};

class CreateForType : public ::testing::TestWithParam<TypeCase> {
 protected:
  void SetUp() override {
    if (currMaxSockets.load() != 0)
      GTEST_SKIP() << "needs a fresh process; ctest runs each test alone";
  }
};

TEST_P(CreateForType, KnowsItsServerTypes) {
  const TypeCase& c = GetParam();
  const int slots = kModule ? c.moduleSlots : c.shimSlots;
  vostrelShimEnabled = 1;
  // Braces can turn an int into a ServerModel because the enum has a fixed underlying type, so
  // values without an enumerator, such as 4 and -1, reach the function.
  const int result = createResultStruct(ServerModel{c.type});
  if (slots < 0) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vostrelShimEnabled.load(), 0) << "failure switches measurement off";
    EXPECT_EQ(currMaxSockets.load(), 0);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(vostrelShimEnabled.load(), 1);
    EXPECT_EQ(currMaxSockets.load(), slots);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateForType,
                         ::testing::Values(TypeCase{0, 1, 1}, TypeCase{1, 75, -1},
                                           TypeCase{2, 75, -1}, TypeCase{3, 75, 75},
                                           TypeCase{4, -1, -1}, TypeCase{-1, -1, -1}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                           return "Type" + vostrel::testing::numberName(info.param.type);
                         });

TEST_F(CreateResultStruct, UnknownTypeSucceedsWhenSlotsAlreadyExist) {
  ASSERT_EQ(createResultStruct(ServerModel::kOneSlotWorkers), 1);
  vostrelShimEnabled = 1;
  // Picks a type that this copy does not know: 2 in the module, 2 + 5 = 7 in the shim. With slots
  // already there the call returns 1 and leaves measurement on.
  EXPECT_EQ(createResultStruct(ServerModel{2 + (kModule ? 0 : 5)}), 1);
  EXPECT_EQ(vostrelShimEnabled.load(), 1);
}

}  // namespace
}  // namespace vostrel
