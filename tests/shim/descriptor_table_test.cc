// descriptor_table_test.cc -- the per-descriptor state: initial values, independent fields,
// reset on re-creation, the bound for unlimited descriptor limits.
#include "shim/descriptor_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace vostrel {
namespace {

struct Field {
  const char* name;
  int32_t initial;
  int32_t other;  // a non-initial value
  std::function<int32_t(int)> get;
  std::function<void(int, int32_t)> set;
};

std::vector<Field> fields() {
  return {
      {"typeOfSocket", -1, 2, typeOfSocket, setTypeOfSocket},
      {"socketClosed", 1, 0, socketClosed, setSocketClosed},
      {"seenHttpRequestHdr", 0, 1, seenHttpRequestHdr, setSeenHttpRequestHdr},
      {"seenHttpResponseHdr", 0, 1, seenHttpResponseHdr, setSeenHttpResponseHdr},
      {"seenHttpConnection", 0, 1, seenHttpConnection, setSeenHttpConnection},
      {"seenWriteOnce", 0, 1, seenWriteOnce, setSeenWriteOnce},
      {"fdFor", -1, 74, fdFor, setFdFor},
  };
}

TEST(DescriptorTable, EveryEntryStartsInTheInitialState) {
  ASSERT_TRUE(createDescriptorTable(2048));
  EXPECT_EQ(maxSockets.load(), 2048);
  for (int d : {0, 1, 777, 2047}) {
    for (const Field& field : fields()) EXPECT_EQ(field.get(d), field.initial) << field.name << d;
  }
  EXPECT_TRUE(descriptorInTable(2047));
  EXPECT_FALSE(descriptorInTable(2048));
  EXPECT_FALSE(descriptorInTable(-1));
}

TEST(DescriptorTable, EachFieldChangesAloneAndComesBack) {
  ASSERT_TRUE(createDescriptorTable(1024));
  for (const Field& changed : fields()) {
    changed.set(5, changed.other);
    for (const Field& field : fields()) {
      int32_t expected = std::string(field.name) == changed.name ? field.other : field.initial;
      EXPECT_EQ(field.get(5), expected) << "after setting " << changed.name;
    }
    EXPECT_EQ(changed.get(4), changed.initial) << "neighbour of " << changed.name;
    EXPECT_EQ(changed.get(6), changed.initial) << "neighbour of " << changed.name;
    changed.set(5, changed.initial);
  }
}

TEST(DescriptorTable, KindsRoundTrip) {
  ASSERT_TRUE(createDescriptorTable(64));
  for (int32_t kind : {1, 2, -1}) {
    setTypeOfSocket(9, kind);
    EXPECT_EQ(typeOfSocket(9), kind);
  }
}

TEST(DescriptorTable, MarkAcceptedConnectionSetsTheWholeEntry) {
  ASSERT_TRUE(createDescriptorTable(64));
  setSeenWriteOnce(3, 0);
  setSeenHttpRequestHdr(3, 1);
  setSeenHttpResponseHdr(3, 1);
  setFdFor(3, 7);
  markAcceptedConnection(3, 1);
  EXPECT_EQ(typeOfSocket(3), 1);
  EXPECT_EQ(socketClosed(3), 0);
  EXPECT_EQ(seenHttpConnection(3), 1);
  EXPECT_EQ(seenHttpRequestHdr(3), 0);
  EXPECT_EQ(seenHttpResponseHdr(3), 0);
  EXPECT_EQ(seenWriteOnce(3), 1) << "nothing read: nothing owed";
  EXPECT_EQ(fdFor(3), 7) << "the slot mapping is not part of the mark";
}

TEST(DescriptorTable, CreatingAgainResetsEveryEntry) {
  ASSERT_TRUE(createDescriptorTable(512));
  markAcceptedConnection(100, 2);
  setFdFor(100, 3);
  ASSERT_TRUE(createDescriptorTable(512));
  for (const Field& field : fields()) EXPECT_EQ(field.get(100), field.initial) << field.name;
}

TEST(DescriptorTable, LimitsAreBounded) {
  struct Case {
    rlim_t hardLimit;
    int32_t entries;
  };
  for (Case c : {Case{RLIM_INFINITY, 1048576}, Case{rlim_t{1} << 40, 1048576},
                 Case{1048576, 1048576}, Case{100, 100}}) {
    ASSERT_TRUE(createDescriptorTable(c.hardLimit));
    EXPECT_EQ(maxSockets.load(), c.entries) << c.hardLimit;
    EXPECT_EQ(typeOfSocket(c.entries - 1), -1);
  }
}

TEST(DescriptorTable, ZeroLimitIsRefusedAndKeepsTheTable) {
  ASSERT_TRUE(createDescriptorTable(300));
  EXPECT_FALSE(createDescriptorTable(0));
  EXPECT_EQ(maxSockets.load(), 300);
}

TEST(DescriptorTable, ErrnoIsPreserved) {
  errno = EINTR;
  ASSERT_TRUE(createDescriptorTable(128));
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
}  // namespace vostrel
