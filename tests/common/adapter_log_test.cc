// adapter_log_test.cc -- the adapter log's line format, cut, mode and refusal to
// follow a link. The log directory is read once per process, so main() points
// it at a fresh temporary directory before anything logs.
#include "common/base/adapter_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/base/agent_dir.h"

namespace vostrel {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(AdapterLogFormat, LineFormat) {
  char line[kMessageSize + 64];
  int length = formatLogLine(line, sizeof line, 4, 7, 2026, 9, 5, 3, "hello %s world");
  EXPECT_EQ(std::string(line, length), "04/07/2026 09:05:03  hello %s world\n");
  length = formatLogLine(line, sizeof line, 31, 12, 999, 23, 59, 60, "");
  EXPECT_EQ(std::string(line, length), "31/12/0999 23:59:60  \n");
}

TEST(AdapterLogFormat, TextIsCutAt1023Characters) {
  char line[kMessageSize + 64];
  const std::string text(2000, 'x');
  const int length = formatLogLine(line, sizeof line, 1, 1, 2026, 0, 0, 0, text.c_str());
  const std::string expected = "01/01/2026 00:00:00  " + std::string(1023, 'x') + "\n";
  EXPECT_EQ(std::string(line, length), expected);
  const std::string exact(1023, 'y');
  EXPECT_EQ(formatLogLine(line, sizeof line, 1, 1, 2026, 0, 0, 0, exact.c_str()),
            static_cast<int>(expected.size()));
}

// "dd/mm/yyyy hh:mm:ss  " followed by `text` and a line feed.
bool isLogLine(const std::string& line, const std::string& text) {
  const std::string shape = "00/00/0000 00:00:00  ";
  if (line.size() != shape.size() + text.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), text.size(), text) == 0;
}

bool logExists() {
  struct stat info {};
  return lstat(agentLogPath(), &info) == 0;
}

// The log stays open once written; ctest runs each test in a process and
// directory of its own, so each finds no log yet.
#define REQUIRE_NO_LOG_YET() \
  if (logExists()) GTEST_SKIP() << "needs a fresh log; ctest runs each test alone"

TEST(AdapterLogFile, AppendsTimeStampedLinesCreatedWithMode0660) {
  REQUIRE_NO_LOG_YET();
  const mode_t oldMask = umask(0);
  printErrorMsg("first line");
  umask(oldMask);
  logMessage("value %d of %s", 42, "%n");
  const std::string content = readFile(agentLogPath());
  const size_t firstEnd = content.find('\n') + 1;
  EXPECT_TRUE(isLogLine(content.substr(0, firstEnd), "first line")) << content;
  EXPECT_TRUE(isLogLine(content.substr(firstEnd), "value 42 of %n")) << content;
  struct stat info {};
  ASSERT_EQ(stat(agentLogPath(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST(AdapterLogFile, LongTextIsCutInTheFile) {
  REQUIRE_NO_LOG_YET();
  const std::string text(3000, 'z');
  printErrorMsg(text.c_str());
  const std::string content = readFile(agentLogPath());
  ASSERT_EQ(content.size(), 21u + 1023u + 1u);
  EXPECT_EQ(content.substr(21), std::string(1023, 'z') + "\n");
}

TEST(AdapterLogFile, ErrnoIsPreserved) {
  errno = 4321;
  printErrorMsg("keeps errno");
  EXPECT_EQ(errno, 4321);
}

TEST(AdapterLogFile, ALinkAtTheLogPathIsNotFollowed) {
  REQUIRE_NO_LOG_YET();
  const std::string target = std::string(agentDir()) + "/elsewhere";
  { std::ofstream create(target); }
  ASSERT_EQ(symlink(target.c_str(), agentLogPath()), 0);
  printErrorMsg("must not arrive");
  printErrorMsg("nor this");
  EXPECT_EQ(readFile(target), "");
  struct stat info {};
  ASSERT_EQ(lstat(agentLogPath(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is left alone";
}

ino_t inodeOf(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// A thread with a table of its own (the monitor of a one-thread worker) logs beside the
// process: its line arrives, nothing is written to whatever its table holds under the process's
// log number, and the process's log descriptor stays as it was.
TEST(AdapterLogFile, AThreadWithItsOwnDescriptorTableLeavesTheProcessDescriptorAlone) {
  REQUIRE_NO_LOG_YET();
  printErrorMsg("from the process");
  struct stat log {};
  ASSERT_EQ(stat(agentLogPath(), &log), 0);
  int logFd = -1;  // the process's log descriptor: the one that refers to the log
  for (int fd = 0; fd < 64 && logFd < 0; ++fd) {
    if (inodeOf(fd) == log.st_ino) logFd = fd;
  }
  ASSERT_GE(logFd, 0);
  const int nextFree = dup(0);
  close(nextFree);
  const std::string decoy = std::string(agentDir()) + "/decoy";
  bool decoyAtLogNumber = false;
  std::thread own([&] {
    ASSERT_EQ(unshare(CLONE_FILES), 0);
    ASSERT_EQ(syscall(SYS_close_range, 0U, UINT_MAX, 0), 0);
    logFromOwnDescriptorTable();
    // The process's log number holds a file of this table's own.
    for (int fd = 0; fd <= logFd; ++fd) {
      ASSERT_EQ(open(decoy.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), fd);
    }
    decoyAtLogNumber = true;
    logMessage("from a table of its own");
  });
  own.join();
  ASSERT_TRUE(decoyAtLogNumber);
  printErrorMsg("from the process again");
  EXPECT_EQ(readFile(decoy), "");
  const std::string content = readFile(agentLogPath());
  EXPECT_NE(content.find("  from the process\n"), std::string::npos) << content;
  EXPECT_NE(content.find("  from a table of its own\n"), std::string::npos) << content;
  EXPECT_NE(content.find("  from the process again\n"), std::string::npos) << content;
  EXPECT_EQ(inodeOf(logFd), log.st_ino) << "the process's log descriptor was changed";
  const int stillFree = dup(0);
  close(stillFree);
  EXPECT_EQ(stillFree, nextFree) << "the thread's lines left a descriptor in the process";
}

}  // namespace
}  // namespace vostrel

int main(int argc, char** argv) {
  char dir[] = "/tmp/vostrel-log-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  const std::string logs = std::string(dir) + "/logs";
  if (mkdir(logs.c_str(), 0700) != 0) return 2;
  setenv("VOSTREL_AGENT_DIR", dir, 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  if (std::system(cleanup.c_str()) != 0) return result == 0 ? 3 : result;
  return result;
}
