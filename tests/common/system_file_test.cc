// system_file_test.cc -- checked opens of this system's files: what someone in
// the agent's group can plant in a group-writable directory (FIFO, socket,
// device, symbolic link, hard link) is refused with a reason and never waited
// on; directories of an untrusted owner or writable by others are refused; a
// truncation never reaches a file that failed the checks.
#include "common/base/system_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vostrel {
namespace {

// Exercises openSystemFile and unlinkSystemFile on real files in a scratch directory that the
// fixture makes for each test and removes afterwards. Tests put an object at a path, call the
// function, and check the descriptor or result and, for many refusals, the reason text. A target
// file outside the log directory shows whether a link was followed, since its content must
// survive. Some cases need root, to make a device node or change an owner, and are skipped without
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call looks at it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class SystemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string constant.
    char pattern[] = "/tmp/vostrel-sysfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    dir_ = base_ + "/logs";
    ASSERT_EQ(mkdir(dir_.c_str(), 0770), 0);
    // The umask trims the mode given to mkdir but not the one given to chmod, so the exact bits
    // are set here.
    chmod(dir_.c_str(), 02771);  // as the package lays out the agent's logs
  }
  void TearDown() override { std::system(("rm -rf " + base_).c_str()); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string base_;
  std::string dir_;
};

// Binding creates the socket's entry in the file system. The caller owns the returned descriptor,
// and closing it does not remove the entry, which has to be deleted separately.
int bindSocket(const std::string& where) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", where.c_str());
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return s;
}

// Every kind of object is tried with every set of flags. A plain open of a FIFO for reading waits
// until a writer appears, so a missing check would show as a hanging test and not as a failed
// expectation.
TEST_F(SystemFileTest, PlantedThingsAreRefusedAndNeverWaitedOn) {
  const std::string target = base_ + "/target";
  writeFile(target, "precious\n");
  int socketFd = -1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    // A part of the expected message; the full reason must also contain the path.
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0660); }, "it is a FIFO"},
      {"socket", [&](const std::string& p) { socketFd = bindSocket(p); }, "it is a socket"},
      {"device", [](const std::string& p) { mknod(p.c_str(), S_IFCHR | 0660, makedev(1, 3)); },
       "it is a device"},
      {"symbolic link", [&](const std::string& p) { symlink(target.c_str(), p.c_str()); },
       "it is a symbolic link"},
      {"hard link", [&](const std::string& p) { link(target.c_str(), p.c_str()); },
       "it has 2 links"},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0770); }, "it is a directory"},
  };
  // The set with O_TRUNC is the destructive one: through the symbolic or hard link it would empty
  // the target.
  const int modes[] = {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC};
  for (const Case& c : cases) {
    for (int flags : modes) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
      const std::string planted = path("web_log");
      c.plant(planted);
      struct stat there {};
      // lstat looks at the link itself, where stat would report on its target.
      if (lstat(planted.c_str(), &there) != 0) {
        // Only root makes device nodes; everything else must be there.
        ASSERT_NE(geteuid(), 0u) << "could not plant " << c.name;
        continue;
      }
      char why[kSystemFileReasonSize] = "";
      int fd = openSystemFile(planted.c_str(), flags, 0660, why, sizeof why);
      EXPECT_EQ(fd, -1);
      if (fd >= 0) close(fd);
      EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
      EXPECT_NE(std::string(why).find(planted), std::string::npos) << why;
      EXPECT_EQ(readFile(target), "precious\n");  // never followed, never truncated
      if (socketFd >= 0) close(socketFd);
      // Resetting the number keeps later rounds from closing a descriptor that by then may belong
      // to something else.
      socketFd = -1;
      // The name must be free again, since mkfifo, bind, link and the others fail on an existing
      // one. The recursive form also covers the directory case.
      std::system(("rm -rf " + planted).c_str());
    }
  }
}

TEST_F(SystemFileTest, ARegularFileIsOpenedBlockingAndTruncatedOnlyAfterTheChecks) {
  const std::string file = path("web_log");
  writeFile(file, "old content\n");
  char why[kSystemFileReasonSize] = "";
  int fd = openSystemFile(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640, why, sizeof why);
  ASSERT_GE(fd, 0) << why;
  // The descriptor handed back must block like an ordinary one, whatever flags were used while
  // opening.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write(fd, "new\n", 4), 4);
  close(fd);
  // Without the truncation, the 4 bytes would overwrite just the start of the old text and leave
  // "new\ncontent\n".
  EXPECT_EQ(readFile(file), "new\n");
  // Created when missing, with the mode asked for (under the umask).
  const std::string fresh = path("fresh");
  fd = openSystemFile(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600, why, sizeof why);
  ASSERT_GE(fd, 0) << why;
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  // 0600 has owner bits alone, so a umask such as 022 or 077 takes nothing away and the mode can
  // be compared exactly.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  close(fd);
  // Missing and not created: ENOENT, as open(2) says.
  errno = 0;
  // Also shows that a caller who wants no reason may pass a null buffer with size 0.
  EXPECT_EQ(openSystemFile(path("absent").c_str(), O_RDONLY, 0, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SystemFileTest, UntrustedDirectoriesAreRefused) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Giving the directory to another user takes root, and "nobody" must differ from the current
  // user for the foreign-owner case to mean anything.
  if (geteuid() != 0 || nobody->pw_uid == geteuid()) GTEST_SKIP() << "needs root";
  const std::string file = path("web_log");
  writeFile(file, "x\n");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* reason;  // null: opened
  };
  // The file stays the same while its directory's owner and mode change, so the directory decides
  // the outcome. Group write is accepted for root's directory, but write for others is refused
  // even with the sticky bit.
  for (Case c : {Case{"root, group-writable", 0, 02771, nullptr},
                 Case{"another user's", nobody->pw_uid, 0755, "directory owned by uid"},
                 Case{"writable by others", 0, 0777, "directory writable by others"},
                 Case{"sticky but writable by others", 0, 01777, "directory writable by others"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(dir_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    char why[kSystemFileReasonSize] = "";
    int fd = openSystemFile(file.c_str(), O_RDONLY, 0, why, sizeof why);
    if (c.reason == nullptr) {
      EXPECT_GE(fd, 0) << why;
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
    if (fd >= 0) close(fd);
  }
  // A directory that is a symbolic link is followed only from a directory
  // that nobody else can write.
  const std::string linked = base_ + "/linked";
  ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  // The loop left the directory writable by others; it is made acceptable again so that the link's
  // parent alone decides the next two opens.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir_.c_str(), linked.c_str()), 0);
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  int fd = openSystemFile((linked + "/web_log").c_str(), O_RDONLY, 0, nullptr, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Just the group-write bit of the parent changes from 0755 to 0775, and the same path must now
  // be refused: whoever can write there could point the link elsewhere.
  ASSERT_EQ(chmod(base_.c_str(), 0775), 0);
  EXPECT_EQ(openSystemFile((linked + "/web_log").c_str(), O_RDONLY, 0, nullptr, 0), -1);
  chmod(base_.c_str(), 0700);
}

TEST_F(SystemFileTest, UnlinkRemovesOnlyFilesAndLinksNeverWhatAHardLinkShares) {
  const std::string target = base_ + "/target";
  writeFile(target, "precious\n");
  const std::string file = path("havrix.1");
  writeFile(file, "x");
  EXPECT_TRUE(unlinkSystemFile(file.c_str()));
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  ASSERT_EQ(link(target.c_str(), file.c_str()), 0);
  // The file now has two names, so removal is refused; the plain unlink below then frees the name
  // for the next step.
  EXPECT_FALSE(unlinkSystemFile(file.c_str()));
  unlink(file.c_str());
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  // Removing a symbolic link deletes the link and not what it points to, so this is allowed and
  // the target keeps its content.
  EXPECT_TRUE(unlinkSystemFile(file.c_str()));
  EXPECT_EQ(readFile(target), "precious\n");
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(unlinkSystemFile(file.c_str()));
}

}  // namespace
}  // namespace vostrel
