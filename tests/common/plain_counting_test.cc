// plain_counting_test.cc -- the serving thread's plain adds against a monitor that takes the
// same counters by exchange: the handshake must lose and double nothing, and must really let
// the serving thread count plainly.
#include "common/counting/plain_counting.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/counting/counting.h"

namespace vostrel {
namespace {

class PlainCountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own (gtest_discover_tests), with one thread here.
    if (!armPlainCounting()) GTEST_SKIP() << "this kernel refuses membarrier";
  }
  void TearDown() override { disarmPlainCountingForTests(); }
};

// Byte words wrap at 2^32 and count each wrap in their carry, plain adds and locked adds alike.
TEST_F(PlainCountingTest, ByteWordsCountTheirWrapsEitherWay) {
  constexpr int32_t kLargestCall = 0x7ffff000;
  for (const bool plain : {true, false}) {
    int32_t word = 0;
    int32_t carry = 0;
    if (!plain) {
      ASSERT_TRUE(holdPlainCounting());  // the monitor holds slot 0: locked adds
    }
    {
      PlainCountingSection section;
      ASSERT_EQ(countingPlainly(), plain);
      for (int i = 0; i < 5; ++i) countAddBytes(word, carry, kLargestCall);
      countAddBytes(word, carry, 7);
    }
    if (!plain) releasePlainCounting();
    const uint64_t total = uint64_t{kLargestCall} * 5 + 7;
    EXPECT_EQ(carry, static_cast<int32_t>(total >> 32)) << (plain ? "plain" : "locked");
    EXPECT_EQ(static_cast<uint32_t>(word), static_cast<uint32_t>(total))
        << (plain ? "plain" : "locked");
  }
}

TEST_F(PlainCountingTest, SectionsCountPlainlyOnlyWhileTheMonitorIsOut) {
  EXPECT_FALSE(countingPlainly()) << "outside a section";
  {
    PlainCountingSection section;
    EXPECT_TRUE(countingPlainly());
    {
      PlainCountingSection nested;  // leaving it must not end the outer one
      EXPECT_TRUE(countingPlainly());
    }
    EXPECT_TRUE(countingPlainly());
  }
  EXPECT_FALSE(countingPlainly());

  ASSERT_TRUE(holdPlainCounting()) << "no section is open";
  {
    PlainCountingSection section;
    EXPECT_FALSE(countingPlainly()) << "the monitor holds slot 0";
  }
  releasePlainCounting();
  {
    PlainCountingSection section;
    EXPECT_TRUE(countingPlainly()) << "released";
  }

  disarmPlainCountingForTests();
  {
    PlainCountingSection section;
    EXPECT_FALSE(countingPlainly()) << "not armed";
  }
  EXPECT_TRUE(holdPlainCounting()) << "a process that is not armed has nothing to wait for";
}

TEST_F(PlainCountingTest, TheMonitorWaitsForAnOpenSectionAndGivesUpOnALongOne) {
  std::atomic<int> phase{0};
  bool plainAfter = false;
  disarmPlainCountingForTests();  // the thread below serves: it arms
  std::thread serving([&] {
    ASSERT_TRUE(armPlainCounting());  // this thread serves now
    {
      PlainCountingSection section;
      phase.store(1);
      while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PlainCountingSection section;  // the failed hold was let go
    plainAfter = countingPlainly();
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(holdPlainCounting()) << "a section that stays open past the bound";
  phase.store(2);
  serving.join();
  EXPECT_TRUE(plainAfter);
  EXPECT_TRUE(holdPlainCounting()) << "the section ended";
  releasePlainCounting();
}

// The shape of a one-slot worker under load: the serving thread counts in sections without a
// pause while the monitor takes as often as it can. Every add must be taken exactly once.
TEST_F(PlainCountingTest, ConcurrentTakesLoseAndDoubleNothing) {
  constexpr int64_t kSections = 20000;
  constexpr int kAddsPerSection = 1000;
  int32_t requests = 0;
  int32_t bytes = 0;
  int32_t level = 0;
  double seconds = 0.0;
  std::atomic<bool> done{false};
  int64_t plainSections = 0;

  disarmPlainCountingForTests();  // the thread below serves: it arms
  std::thread serving([&] {
    ASSERT_TRUE(armPlainCounting());  // the thread that takes the first connection arms
    for (int64_t i = 0; i < kSections; ++i) {
      std::this_thread::yield();  // the server's own system call between two captures
      PlainCountingSection section;
      if (countingPlainly()) ++plainSections;
      // Many adds per section: a take that landed inside one would split a load from its store.
      for (int add = 0; add < kAddsPerSection; ++add) countAdd(requests, 1);
      countAdd(bytes, 3);
      countAdd(level, 1);
      countDownToZero(level);
      timeAdd(seconds, 0.5);
    }
    done.store(true);
  });

  int64_t takenRequests = 0;
  int64_t takenBytes = 0;
  double takenSeconds = 0.0;
  int64_t holds = 0;
  while (!done.load()) {
    // A pause between takes, as the monitor's ticks (much shorter), so sections run both ways.
    std::this_thread::sleep_for(std::chrono::microseconds(5));
    if (!holdPlainCounting()) continue;
    ++holds;
    takenRequests += countTake(requests);
    takenBytes += countTake(bytes);
    takenSeconds += timeTake(seconds);
    EXPECT_GE(countRead(level), 0);
    EXPECT_LE(countRead(level), 1);
    releasePlainCounting();
  }
  serving.join();
  takenRequests += countTake(requests);
  takenBytes += countTake(bytes);
  takenSeconds += timeTake(seconds);

  EXPECT_EQ(takenRequests, kSections * kAddsPerSection);
  EXPECT_EQ(takenBytes, 3 * kSections);
  EXPECT_DOUBLE_EQ(takenSeconds, 0.5 * kSections);  // halves add exactly
  EXPECT_EQ(countRead(level), 0);
  // The test means something only if both sides really interleaved.
  EXPECT_GT(holds, 10);
  EXPECT_GT(plainSections, 0);
  EXPECT_LT(plainSections, kSections) << "no section ever saw the monitor's hold";
}

// A process armed once: a second thread's arming arms nothing, and the first time a thread other
// than the armed one counts, plain counting ends for good, for every thread.
TEST_F(PlainCountingTest, ASecondCountingThreadEndsPlainCountingForGood) {
  {
    PlainCountingSection section;
    EXPECT_TRUE(countingPlainly()) << "armed, alone";
  }
  bool otherArmed = true;
  bool otherPlain = true;
  std::thread other([&] {
    otherArmed = armPlainCounting();
    PlainCountingSection section;
    otherPlain = countingPlainly();
  });
  other.join();
  EXPECT_FALSE(otherArmed) << "one armed thread per process";
  EXPECT_FALSE(otherPlain);
  {
    PlainCountingSection section;
    EXPECT_FALSE(countingPlainly()) << "ended for the armed thread too";
  }
  ASSERT_TRUE(holdPlainCounting());
  releasePlainCounting();  // the monitor's release does not undo the end
  {
    PlainCountingSection section;
    EXPECT_FALSE(countingPlainly());
  }
}

// The armed thread counts plainly without a pause when a second thread starts counting into the
// same words (two threads serving one connection, a worker's second thread): the end of plain
// counting must lose none of either thread's adds. Without it, a plain store overwrites a
// concurrent locked add.
TEST_F(PlainCountingTest, ASecondThreadsAddsAreNeverLostToPlainOnes) {
  constexpr int64_t kOtherAdds = 2'000'000;
  int32_t requests = 0;
  std::atomic<bool> otherStarted{false};
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    while (!otherStarted.load()) std::this_thread::yield();
    for (int64_t i = 0; i < kOtherAdds; i += 1000) {
      PlainCountingSection section;
      for (int add = 0; add < 1000; ++add) countAdd(requests, 1);
    }
    otherDone.store(true);
  });
  int64_t mine = 0;
  int64_t plainSections = 0;
  while (!otherDone.load()) {
    PlainCountingSection section;
    if (countingPlainly()) ++plainSections;
    for (int add = 0; add < 100; ++add) countAdd(requests, 1);
    mine += 100;
    if (mine == 100'000) otherStarted.store(true);  // well inside plain counting
  }
  other.join();
  EXPECT_EQ(countRead(requests), mine + kOtherAdds);
  EXPECT_GE(plainSections, 1000) << "the armed thread counted plainly before the end";
}

// The end's wait is bounded: when the armed thread's section outlasts it (a preemption), the
// monitor must not take the end for a wait that saw the section over, and keeps waiting itself.
TEST_F(PlainCountingTest, AnEndThatGaveUpWaitingLeavesTheMonitorWaiting) {
  std::atomic<int> phase{0};
  disarmPlainCountingForTests();  // the thread below serves: it arms
  std::thread serving([&] {
    ASSERT_TRUE(armPlainCounting());
    PlainCountingSection section;
    phase.store(1);
    while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (phase.load() != 1) std::this_thread::yield();
  std::thread second([] { PlainCountingSection section; });  // ends, gives up waiting
  second.join();
  EXPECT_FALSE(holdPlainCounting()) << "the serving section is still open";
  phase.store(2);
  serving.join();
  EXPECT_TRUE(holdPlainCounting()) << "the section ended";
  releasePlainCounting();
}

TEST_F(PlainCountingTest, AForkedChildArmsAgainForItself) {
  ASSERT_TRUE(holdPlainCounting());  // a fork at the moment the monitor holds
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool lockedBefore = false;
    {
      PlainCountingSection section;
      lockedBefore = !countingPlainly();  // the inherited hold keeps it locked, never wrong
    }
    bool armed = armPlainCounting();
    PlainCountingSection section;
    ::_exit(lockedBefore && armed && countingPlainly() ? 0 : 1);
  }
  releasePlainCounting();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vostrel
