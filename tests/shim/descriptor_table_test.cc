// descriptor_table_test.cc -- the per-descriptor state: initial values, independent fields,
// reset on re-creation, the bound for unlimited descriptor limits.
#include "shim/descriptor_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace vostrel {
namespace {

// One row per stored value: its getter and setter with two different values, so a test can loop
// over the fields without naming them. `initial` is what the getter must return in a freshly
// created table.
struct Field {
  const char* name;
  int32_t initial;
  int32_t other;  // a non-initial value
  std::function<int32_t(int)> get;
  std::function<void(int, int32_t)> set;
};

std::vector<Field> fields() {
  return {
      {"typeOfSocket", -1, 2, [](int d) { return static_cast<int32_t>(typeOfSocket(d)); },
       [](int d, int32_t kind) { setTypeOfSocket(d, static_cast<SocketKind>(kind)); }},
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
  // The limit is a count, so with 2048 entries the numbers run from 0 to 2047.
  EXPECT_TRUE(descriptorInTable(2047));
  EXPECT_FALSE(descriptorInTable(2048));
  EXPECT_FALSE(descriptorInTable(-1));
}

TEST(DescriptorTable, EachFieldChangesAloneAndComesBack) {
  ASSERT_TRUE(createDescriptorTable(1024));
  for (const Field& changed : fields()) {
    changed.set(5, changed.other);
    // Re-reading all the fields after each single change shows a setter that disturbs another
    // field of the same entry.
    for (const Field& field : fields()) {
      int32_t expected = std::string(field.name) == changed.name ? field.other : field.initial;
      EXPECT_EQ(field.get(5), expected) << "after setting " << changed.name;
    }
    EXPECT_EQ(changed.get(4), changed.initial) << "neighbour of " << changed.name;
    EXPECT_EQ(changed.get(6), changed.initial) << "neighbour of " << changed.name;
    // The next round expects every field but its own to be initial, so the change has to be undone
    // here.
    changed.set(5, changed.initial);
  }
}

TEST(DescriptorTable, KindsRoundTrip) {
  ASSERT_TRUE(createDescriptorTable(64));
  for (SocketKind kind : {SocketKind::kSsl, SocketKind::kPlainHttp, SocketKind::kNotMeasured}) {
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
  markAcceptedConnection(3, SocketKind::kSsl);
  EXPECT_EQ(typeOfSocket(3), SocketKind::kSsl);
  EXPECT_EQ(socketClosed(3), 0);
  EXPECT_EQ(seenHttpConnection(3), 1);
  EXPECT_EQ(seenHttpRequestHdr(3), 0);
  EXPECT_EQ(seenHttpResponseHdr(3), 0);
  EXPECT_EQ(seenWriteOnce(3), 1) << "nothing read: nothing owed";
  EXPECT_EQ(fdFor(3), 7) << "the slot mapping is not part of the mark";
}

TEST(DescriptorTable, CreatingAgainResetsEveryEntry) {
  ASSERT_TRUE(createDescriptorTable(512));
  markAcceptedConnection(100, SocketKind::kPlainHttp);
  setFdFor(100, 3);
  ASSERT_TRUE(createDescriptorTable(512));
  for (const Field& field : fields()) EXPECT_EQ(field.get(100), field.initial) << field.name;
}

// The hooks' untracked test, against the full test it stands for: every combination of kind and
// open flag, the other flags around them, numbers outside the table.
TEST(DescriptorTable, TheUntrackedTestAnswersOnlyOpenMeasuredEntries) {
  ASSERT_TRUE(createDescriptorTable(RLIM_INFINITY));
  struct Case {
    const char* what;
    int d;
    std::function<void(int)> prepare;
    bool measured;
  };
  const auto nothing = [](int) {};
  std::vector<Case> cases = {
      {"initial entry", 40, nothing, false},
      {"accepted HTTP", 41, [](int d) { markAcceptedConnection(d, SocketKind::kPlainHttp); }, true},
      {"accepted SSL", 42, [](int d) { markAcceptedConnection(d, SocketKind::kSsl); }, true},
      {"kind, closed", 43,
       [](int d) {
         markAcceptedConnection(d, SocketKind::kPlainHttp);
         setSocketClosed(d, 1);
       },
       false},
      {"open, no kind", 44, [](int d) { setSocketClosed(d, 0); }, false},
      {"only the other flags", 45,
       [](int d) {
         setSeenHttpRequestHdr(d, 1);
         setSeenHttpResponseHdr(d, 1);
         setSeenHttpConnection(d, 1);
         setSeenWriteOnce(d, 1);
         setFdFor(d, 3);
       },
       false},
      {"measured, then unmarked", 46,
       [](int d) {
         markAcceptedConnection(d, SocketKind::kSsl);
         setTypeOfSocket(d, SocketKind::kNotMeasured);
       },
       false},
      {"measured, request flags too", 47,
       [](int d) {
         markAcceptedConnection(d, SocketKind::kPlainHttp);
         setSeenHttpRequestHdr(d, 1);
         setSeenWriteOnce(d, 0);
       },
       true},
      {"last entry", static_cast<int>(kDescriptorBound) - 1,
       [](int d) { markAcceptedConnection(d, SocketKind::kPlainHttp); }, true},
      {"first number past the table", static_cast<int>(kDescriptorBound), nothing, false},
      {"negative", -1, nothing, false},
      {"most negative", INT_MIN, nothing, false},
      {"largest", INT_MAX, nothing, false},
  };
  for (const Case& c : cases) {
    c.prepare(c.d);
    EXPECT_EQ(mayBeMeasured(c.d), c.measured) << c.what;
    EXPECT_EQ(mayBeMeasured(c.d), isOpenMeasuredConnection(c.d)) << c.what;
    if (descriptorInTable(c.d)) {
      EXPECT_EQ(c.measured, typeOfSocket(c.d) != SocketKind::kNotMeasured && socketClosed(c.d) == 0)
          << c.what;
    }
  }
}

// The untracked test reads no limit: entries beyond a smaller new table must be initial again,
// and a larger new table starts initial too (first case: the larger table is new to a process
// that runs this test alone, as ctest does).
TEST(DescriptorTable, CreatingAgainUnmarksEntriesBeyondTheNewLimit) {
  struct Case {
    rlim_t first;
    rlim_t second;
    int marked;
  };
  for (Case c : {Case{512, 8192, 100}, Case{RLIM_INFINITY, 1024, 500000}, Case{4096, 100, 2000}}) {
    ASSERT_TRUE(createDescriptorTable(c.first));
    markAcceptedConnection(c.marked, SocketKind::kPlainHttp);
    ASSERT_TRUE(mayBeMeasured(c.marked));
    ASSERT_TRUE(createDescriptorTable(c.second));
    EXPECT_FALSE(mayBeMeasured(c.marked)) << c.first << " then " << c.second;
    EXPECT_FALSE(isOpenMeasuredConnection(c.marked)) << c.first << " then " << c.second;
  }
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
    EXPECT_EQ(typeOfSocket(c.entries - 1), SocketKind::kNotMeasured);
  }
}

TEST(DescriptorTable, ZeroLimitIsRefusedAndKeepsTheTable) {
  ASSERT_TRUE(createDescriptorTable(300));
  // A refused call must leave the earlier 300 entries in force, not a table of size zero.
  EXPECT_FALSE(createDescriptorTable(0));
  EXPECT_EQ(maxSockets.load(), 300);
}

// The walk gets a plain function that cannot capture anything, so the visited numbers are
// collected here. `visit` clears them before each walk.
std::vector<int> visited;
void recordVisit(int d) { visited.push_back(d); }

std::vector<int> visit(unsigned first, unsigned last) {
  visited.clear();
  forEachMarkedDescriptor(first, last, &recordVisit);
  return visited;
}

// Pages of the flag bytes that are backed (a read of an untouched page would back it too).
int residentFlagPages() {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t bytes = static_cast<size_t>(maxSockets.load());
  // `mincore` fills one byte per page, so the size is rounded up: 1048576 flag bytes in pages of
  // 4096 need 256 entries.
  std::vector<unsigned char> resident((bytes + static_cast<size_t>(page) - 1) /
                                      static_cast<size_t>(page));
  if (mincore(descriptor_detail::flagTable, bytes, resident.data()) != 0) return -1;
  int count = 0;
  // Only the lowest bit of each byte says whether the page is resident, so the others are masked
  // off.
  for (unsigned char r : resident) count += r & 1;
  return count;
}

TEST(DescriptorTable, RangeWalksVisitTheMarkedEntriesOnly) {
  ASSERT_TRUE(createDescriptorTable(RLIM_INFINITY));
  markAcceptedConnection(5, SocketKind::kPlainHttp);
  markAcceptedConnection(70000, SocketKind::kSsl);
  markAcceptedConnection(1048575, SocketKind::kPlainHttp);
  setSocketClosed(300000, 0);        // open but of no kind: a close would change it
  setSeenHttpRequestHdr(400000, 1);  // only a request mark: a close would not
  struct Case {
    unsigned first;
    unsigned last;
    std::vector<int> expected;
  };
  for (const Case& c :
       {Case{0, UINT_MAX, {5, 70000, 300000, 1048575}}, Case{6, 69999, {}}, Case{5, 5, {5}},
        Case{70000, 70000, {70000}}, Case{4, 6, {5}}, Case{69999, 300000, {70000, 300000}},
        Case{1048575, UINT_MAX, {1048575}}, Case{1048576, UINT_MAX, {}}, Case{7, 3, {}}}) {
    EXPECT_EQ(visit(c.first, c.last), c.expected) << c.first << ".." << c.last;
  }
  // Descriptors next to each other, around a word of eight entries.
  for (int d = 14; d <= 18; ++d) markAcceptedConnection(d, SocketKind::kPlainHttp);
  EXPECT_EQ(visit(0, 20), (std::vector<int>{5, 14, 15, 16, 17, 18}));
  setTypeOfSocket(16, SocketKind::kNotMeasured);
  setSocketClosed(16, 1);
  setSeenHttpConnection(16, 0);
  EXPECT_EQ(visit(15, 17), (std::vector<int>{15, 17})) << "a closed entry is not visited";
}

TEST(DescriptorTable, AWholeRangeWalkReadsNoUntouchedPage) {
  ASSERT_TRUE(createDescriptorTable(RLIM_INFINITY));
  const int before = residentFlagPages();
  ASSERT_GE(before, 0);
  markAcceptedConnection(3, SocketKind::kPlainHttp);
  markAcceptedConnection(500000, SocketKind::kPlainHttp);
  const int marked = residentFlagPages();
  EXPECT_EQ(visit(0, UINT_MAX), (std::vector<int>{3, 500000}));
  EXPECT_EQ(residentFlagPages(), marked) << "of " << maxSockets.load() / 4096 << " pages";
  EXPECT_LE(marked - before, 2);
}

TEST(DescriptorTable, ErrnoIsPreserved) {
  // A nonzero value is set first, so that clearing `errno` would be noticed as well as overwriting
  // it.
  errno = EINTR;
  ASSERT_TRUE(createDescriptorTable(128));
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
}  // namespace vostrel
