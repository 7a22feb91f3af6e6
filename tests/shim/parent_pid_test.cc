// parent_pid_test.cc -- learning the server's parent process: the pid file reader, and the one
// compare-and-swap through which the first worker publishes the id in the shared block.
#include "shim/parent_pid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/base/process_state.h"
#include "shim/shim_init.h"
#include "tests/common/ipc_fixture.h"
#include "tests/shim/hook_fixture.h"

namespace vostrel {
namespace {

class ParentPidTest : public testing::HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    char pattern[] = "/tmp/vostrel-pid-XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/httpd.pid";
    std::snprintf(pidFile, sizeof pidFile, "%s", path_.c_str());
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(directory_.c_str());
    pidFile[0] = '\0';
    HookTest::TearDown();
  }
  void writePidFile(const std::string& text) { std::ofstream(path_) << text; }
  std::string directory_;
  std::string path_;
};

TEST_F(ParentPidTest, ReadsTheNumberAtTheStartOfThePidFile) {
  struct Case {
    const char* text;  // null: no file
    int32_t expected;
  };
  for (Case c : {Case{"1234\n", 1234}, Case{"  987 trailing", 987}, Case{"\n42", 42},
                 Case{"abc", -1}, Case{"", -1}, Case{"0\n", -1}, Case{"-5\n", -1},
                 Case{"99999999999\n", -1}, Case{nullptr, -1}}) {
    std::remove(path_.c_str());
    if (c.text != nullptr) writePidFile(c.text);
    EXPECT_EQ(getParentPid(), c.expected) << (c.text ? c.text : "(no file)");
  }
}

// Apache workers (types 0 and 3) learn the parent at their accepts.
class ParentDiscoveryTest : public ParentPidTest {
 protected:
  ServerModel serverType() const override { return ServerModel::kOneSlotWorkers; }
  void acceptOne() {
    int client = -1;
    int server = acceptConnection(2, &client);
    ASSERT_GT(server, 0);
    close(server);
    close(client);
  }
};

// The test process plays a worker: its real parent is the server's parent.
TEST_F(ParentDiscoveryTest, FirstReaderPublishesTheIdAndLaterWorkersCopyIt) {
  testing::TestSegment segment(1);
  parentPid.store(-1);
  const auto parent = static_cast<int32_t>(getppid());

  acceptOne();  // no pid file yet: nothing learned, the next accept tries again
  EXPECT_EQ(segment.config()->parentPid, -1);
  EXPECT_EQ(parentPid.load(), -1);

  writePidFile(std::to_string(parent) + "\n");
  acceptOne();
  EXPECT_EQ(segment.config()->parentPid, parent);
  EXPECT_EQ(parentPid.load(), parent);

  // Another worker: the shared word is set, so the pid file is not read again.
  parentPid.store(-1);
  writePidFile("555\n");
  acceptOne();
  EXPECT_EQ(segment.config()->parentPid, parent);
  EXPECT_EQ(parentPid.load(), parent);
}

TEST_F(ParentDiscoveryTest, AWorkerThatLosesTheRaceKeepsTheWinnersId) {
  testing::TestSegment segment(1);
  parentPid.store(-1);
  const auto parent = static_cast<int32_t>(getppid());
  writePidFile(std::to_string(parent) + "\n");
  segment.config()->parentPid = parent;  // published by another worker just before us
  acceptOne();
  EXPECT_EQ(segment.config()->parentPid, parent);
  EXPECT_EQ(parentPid.load(), parent);
}

// The word and the pid file are acted on only when they name this worker's
// own parent: a forged word (anyone in the agent's group can write it) or a
// pid file naming another process changes nothing.
TEST_F(ParentDiscoveryTest, AWorkerTakesNoParentButItsOwn) {
  const auto parent = static_cast<int32_t>(getppid());
  const auto self = static_cast<int32_t>(getpid());
  struct Case {
    const char* name;
    int32_t word;     // in the shared block before the accept
    int32_t pidFile;  // what the pid file says
    int32_t expectedWord;
    int32_t expectedOwn;
  };
  for (Case c : {Case{"forged word: this worker", self, parent, self, -1},
                 Case{"forged word: another process", 4242, parent, 4242, -1},
                 Case{"pid file names another process", -1, 4242, -1, -1},
                 Case{"pid file names this worker", -1, self, -1, -1},
                 Case{"both name the parent", -1, parent, parent, parent}}) {
    testing::TestSegment segment(1);
    parentPid.store(-1);
    segment.config()->parentPid = c.word;
    writePidFile(std::to_string(c.pidFile) + "\n");
    acceptOne();
    EXPECT_EQ(segment.config()->parentPid, c.expectedWord) << c.name;
    EXPECT_EQ(parentPid.load(), c.expectedOwn) << c.name;
  }
}

}  // namespace
}  // namespace vostrel
