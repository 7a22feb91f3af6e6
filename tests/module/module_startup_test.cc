// module_startup_test.cc -- the module's start-up in the host's parent: the
// one-bucket segment, the two registration files, repeated start-ups and the
// failures that leave the server unmeasured.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/module/host_fixture.h"

namespace vostrel::testing {
namespace {

using ModuleStartupTest = ModuleHostTest;

// Follows symbolic links and keeps the set-id and sticky bits beside the nine permission bits. The
// answer 0 also stands for a file that cannot be examined, so a comparison with 0640 fails for a
// missing file.
mode_t modeOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A segment removed while some process is still attached keeps answering IPC_STAT on Linux until
// the last detach, so callers that expect false have to detach their own view first.
bool segmentExists(int id) {
  struct shmid_ds status;
  return ::shmctl(id, IPC_STAT, &status) == 0;
}

// GETVAL answers the semaphore's value, which is 0 or more, and -1 once the set is gone. Unlike a
// segment, a semaphore set disappears at once when it is removed.
bool semaphoreExists(int id) { return ::semctl(id, 0, GETVAL) >= 0; }

// Position of `text` among the log's lines, or -1.
int logLine(const std::vector<std::string>& lines, const std::string& text) {
  // Whole lines are compared and the first match wins. The log is in order of writing, so tests
  // compare two positions to prove which message came first.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// The trailing space belongs to the message: logLine() compares whole lines and would not find the
// text without it.
const char* const kDisabling = "Disabling Adapter since shared memory cannot be created ";

TEST_F(ModuleStartupTest, OneBucketWhateverTheProcessLimitAndNumSemaphores) {
  writeFile(serverRoot_ + "/conf/httpd.conf", "MaxClients 150\nListen 127.0.0.1:8080\n");
  HostOptions options;
  // Together with MaxClients 150 this offers the module two reasons for more buckets; the checks
  // below still expect one, in the segment's size and in "Structures=1".
  options.environment["NUM_SEMAPHORES"] = "4";
  ASSERT_TRUE(startHost(options));
  auto shmid = registeredShmid();
  ASSERT_TRUE(shmid.has_value());

  struct shmid_ds status;
  ASSERT_EQ(::shmctl(*shmid, IPC_STAT, &status), 0);
  // A literal instead of segmentSize(1), so a change of the record layout shows up here even when
  // the size function changes with it.
  EXPECT_EQ(status.shm_segsz, 315512u);
  // The mask is needed because Linux keeps status flags, such as "marked for removal", in the same
  // field above the permission bits.
  EXPECT_EQ(status.shm_perm.mode & 0777, 0660u);

  SegmentView segment = attachRegistered();
  ASSERT_NE(segment.address, nullptr);
  // Read before the test has sent a request: parent pid and configuration version still hold -1,
  // while the flush interval already has its starting value.
  EXPECT_EQ(segment.config()->parentPid, -1);
  EXPECT_EQ(segment.config()->configVersion, -1);
  EXPECT_EQ(segment.config()->flushInterval, 60);
  int semId = segment.bucket()->semId;
  EXPECT_EQ(::semctl(semId, 0, GETVAL), 1);  // one holder at a time

  std::string descriptor = descriptorPath(hostPid_);
  // The two files refer to each other's data: the registration file names the segment and the
  // descriptor, and the descriptor repeats the same segment id. Both are compared in full, so line
  // order and the final newline count too.
  EXPECT_EQ(readFile(registrationPath()),
            "Shmid=" + std::to_string(*shmid) + "\nFile=" + descriptor + "\nStructures=1\n");
  EXPECT_EQ(readFile(descriptor), "Listen=127.0.0.1:8080\nShmid=" + std::to_string(*shmid) +
                                      "\nServer_Type=APACHE\nStructures=1\n");
  EXPECT_EQ(modeOf(registrationPath()), 0640u);
  EXPECT_EQ(modeOf(descriptor), 0640u);
  EXPECT_EQ(modeOf(agentDir_ + "/logs/web_log") & 0007, 0u);  // nothing for every user
  EXPECT_TRUE(logHas(" shared memory successfully created"));
  // The tree is new, so this start-up finds no earlier registration to clean up and says so in the
  // log.
  EXPECT_TRUE(logHas(serverRoot_ + "/logs/.vostrel file not Exist for shared mem check"));
  EXPECT_EQ(stopHost(), 0);
}

struct ListenCase {
  const char* name;
  const char* config;  // conf/httpd.conf, or null for none
  const char* listenLine;
};

// The endpoints are joined with a comma in file order. Without a file or without a Listen
// directive the line is still written, with nothing after the equals sign.
TEST_F(ModuleStartupTest, ListenLineNamesTheConfiguredEndpoints) {
  const std::vector<ListenCase> cases = {
      {"no configuration file", nullptr, "Listen="},
      {"no endpoint in the file", "ServerName example\n", "Listen="},
      {"two HTTP endpoints", "Listen 127.0.0.1:8080\nListen 127.0.0.2:8081\n",
       "Listen=127.0.0.1:8080,127.0.0.2:8081"},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same server root, so the previous configuration is deleted first; in the
    // first case there is nothing to delete and the failing call does no harm.
    std::string conf = serverRoot_ + "/conf/httpd.conf";
    ::unlink(conf.c_str());
    if (c.config != nullptr) writeFile(conf, c.config);
    ASSERT_TRUE(startHost());
    auto shmid = registeredShmid();
    ASSERT_TRUE(shmid.has_value());
    // Noted while the registration file still names this segment, because the next case's start-up
    // writes that file anew.
    rememberForRemoval(*shmid);
    EXPECT_EQ(readFile(descriptorPath(hostPid_)), std::string(c.listenLine) +
                                                      "\nShmid=" + std::to_string(*shmid) +
                                                      "\nServer_Type=APACHE\nStructures=1\n");
    EXPECT_EQ(stopHost(), 0);
  }
}

// The module leaves its segment in place at stop; the next start-up removes
// it through the registration file.
TEST_F(ModuleStartupTest, SecondStartUpRemovesTheFirstOnesObjects) {
  ASSERT_TRUE(startHost());
  // Kept because the descriptor's name contains the pid, and the second start-up runs under
  // another one.
  pid_t firstPid = hostPid_;
  SegmentView first = attachRegistered();
  ASSERT_NE(first.address, nullptr);
  // The semaphore id is stored only inside the bucket, so it has to be copied out before the
  // segment is detached below.
  int firstSemaphore = first.bucket()->semId;
  const int firstExtension = std::stoi(keyValues(descriptorPath(firstPid) + ".ext")["Extension"]);
  ASSERT_EQ(get(port_, "/", "").status, 200);
  EXPECT_EQ(stopHost(), 0);
  // Without this detach the removed segment would live on through the test's own mapping, and the
  // check that it is gone after the second start-up would fail.
  ASSERT_EQ(::shmdt(first.address), 0);
  EXPECT_TRUE(segmentExists(first.shmid));
  EXPECT_TRUE(semaphoreExists(firstSemaphore));
  EXPECT_TRUE(segmentExists(firstExtension));
  EXPECT_EQ(::access(descriptorPath(firstPid).c_str(), F_OK), 0);

  ASSERT_TRUE(startHost());
  auto second = registeredShmid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first.shmid);
  EXPECT_FALSE(segmentExists(first.shmid));
  EXPECT_FALSE(semaphoreExists(firstSemaphore));
  EXPECT_FALSE(segmentExists(firstExtension)) << "the first start-up's extension segment";
  // The new descriptor has a different name, so the old one's absence proves a deletion and not an
  // overwrite.
  EXPECT_NE(::access(descriptorPath(firstPid).c_str(), F_OK), 0);
  EXPECT_EQ(::access(descriptorPath(hostPid_).c_str(), F_OK), 0);
  EXPECT_TRUE(segmentExists(*second));
  EXPECT_EQ(stopHost(), 0);
}

// The server loads shared modules afresh for its second configuration pass:
// the fresh copy starts again and its registration removes the first copy's
// segment (still attached to the parent, so only marked for removal), its
// semaphore set and its descriptor file.
TEST_F(ModuleStartupTest, FreshlyLoadedCopyReplacesTheFirstCopysSegment) {
  HostOptions options;
  options.arguments = {"--loads", "2"};
  // Goes with the check at the end, which expects the bucket to hold the count right after a
  // single request.
  options.environment["REQUEST_INTERVAL"] = "1";
  ASSERT_TRUE(startHost(options));
  std::vector<std::string> lines = logTexts();
  int firstCreated = logLine(lines, " shared memory successfully created");
  ASSERT_GE(firstCreated, 0);
  int secondCreated = -1;
  // The search begins one line after the first message, for example at index 4 when that was at 3.
  // If the message does not come again, secondCreated stays -1 and the comparison below fails.
  for (size_t i = static_cast<size_t>(firstCreated) + 1; i < lines.size(); ++i) {
    if (lines[i] == " shared memory successfully created") secondCreated = static_cast<int>(i);
  }
  EXPECT_GT(secondCreated, firstCreated);
  // This is the message of a second init within one copy, as
  // SecondInitInTheSameCopyEndsTheProcessWithStatusZero shows; its absence means that the second
  // load began with fresh state.
  EXPECT_EQ(logLine(lines, "Http Socket Already assigned"), -1);

  // Only one descriptor file is left, the registered segment's, with its family and extension
  // companions.
  auto shmid = registeredShmid();
  ASSERT_TRUE(shmid.has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(agentDir_ + "/config")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Sorted, the bare name comes first as a prefix of the
  // others, and ".ext" precedes ".family".
  std::sort(names.begin(), names.end());
  const std::string descriptor = "havrix." + std::to_string(hostPid_);
  EXPECT_EQ(names,
            (std::vector<std::string>{descriptor, descriptor + ".ext", descriptor + ".family"}));
  auto extension = keyValues(descriptorPath(hostPid_) + ".ext");
  // Both copies run in the same process, so their files share one pid and one set of names. Only
  // the segment id inside tells that each file belongs to the second copy.
  EXPECT_EQ(extension["Shmid"], std::to_string(*shmid));
  EXPECT_TRUE(segmentExists(std::stoi(extension["Extension"]))) << "the second copy's extension";
  EXPECT_EQ(keyValues(descriptorPath(hostPid_))["Shmid"], std::to_string(*shmid));
  EXPECT_EQ(keyValues(descriptorPath(hostPid_) + ".family")["Shmid"], std::to_string(*shmid));
  EXPECT_EQ(keyValues(descriptorPath(hostPid_) + ".family")["Family"], "apache13-module");

  // The children count into the second copy's segment.
  SegmentView segment = attachRegistered();
  ASSERT_NE(segment.address, nullptr);
  ASSERT_EQ(get(port_, "/page", "").status, 200);
  EXPECT_EQ(segment.bucket()->globalCounters.requests, 1);
  EXPECT_EQ(stopHost(), 0);
}

// A segment of the module's size created by another user (nobody), or -1.
int foreignUsersSegment() {
  // The change of user happens in a forked child, so the test keeps its own rights. The segment
  // outlives its creator, and only its id has to come back through the pipe.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    int id = -1;
    // The group is changed first: once the user id is dropped, the process may no longer change
    // its group. Without root both fail and -1 is reported.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      // The size is the module's own for one bucket, so the owner is the only thing that sets this
      // segment apart.
      id = ::shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
    }
    ssize_t written = ::write(pipeFds[1], &id, sizeof id);
    ::_exit(written == sizeof id ? 0 : 1);
  }
  // The parent's copy of the write end is closed before reading; otherwise a child that died
  // without writing would leave read() waiting for ever instead of seeing the end of the pipe.
  int id = -1;
  ::close(pipeFds[1]);
  if (::read(pipeFds[0], &id, sizeof id) != sizeof id) id = -1;
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return id;
}

// Each case makes the registered segment differ from the module's own in one respect, owner or
// size, and pairs it with a file that must survive.
struct ForeignCase {
  const char* name;
  bool otherUser;    // else a segment of another size
  const char* file;  // below the test's base directory
};

// A registration file written by someone else names objects that are not
// the module's. None of them is removed.
TEST_F(ModuleStartupTest, PreviousRegistrationRemovesOnlyWhatCouldBeOurs) {
  const std::vector<ForeignCase> cases = {
      {"another size, a file that is no descriptor", false, "agent/config/important"},
      {"another size, not only digits", false, "agent/config/havrix.12x"},
      {"another user, outside the config directory", true, "root/conf/httpd.conf"},
      {"another user, a way out of the directory", true, "agent/config/havrix.1/../../x"},
  };
  // The base is reached through "..", which is why paths are normalised before the test creates or
  // reads a victim.
  std::string base = agentDir_ + "/..";
  // So that the way out through "havrix.1/.." resolves.
  std::filesystem::create_directories(agentDir_ + "/config/havrix.1");
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 4096 bytes is far from the 315512 of a one-bucket segment, so here the size differs while
    // the owner is the test's own user.
    int foreign =
        c.otherUser ? foreignUsersSegment() : ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (foreign < 0) GTEST_SKIP() << "cannot create a segment as another user here";
    // This unnormalised text goes into the registration file. In the last case it passes through
    // "config/havrix.1", which resembles a descriptor's path, but resolves to "agent/x", outside
    // the config directory.
    std::string victim = base + "/" + c.file;
    std::filesystem::create_directories(
        std::filesystem::path(victim).lexically_normal().parent_path());
    writeFile(std::filesystem::path(victim).lexically_normal(), "keep me\n");
    writeFile(registrationPath(),
              "Shmid=" + std::to_string(foreign) + "\nFile=" + victim + "\nStructures=1\n");
    // The result is checked only after the new segment has been noted. The checks are EXPECTs so
    // that the loop reaches the removal of the foreign segment, which no registration file names
    // any longer.
    bool started = startHost();
    if (auto shmid = registeredShmid()) rememberForRemoval(*shmid);
    EXPECT_TRUE(started);
    EXPECT_EQ(readFile(std::filesystem::path(victim).lexically_normal()), "keep me\n");
    EXPECT_TRUE(segmentExists(foreign));
    EXPECT_EQ(stopHost(), 0);
    ::shmctl(foreign, IPC_RMID, nullptr);
  }
}

// The log and the registration file are never written through a symbolic
// link planted in their place.
TEST_F(ModuleStartupTest, SymbolicLinksInPlaceOfItsFilesAreNotFollowed) {
  std::string target = agentDir_ + "/../elsewhere";
  writeFile(target, "untouched\n");
  ASSERT_EQ(::symlink(target.c_str(), (agentDir_ + "/logs/web_log").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), registrationPath().c_str()), 0);
  ASSERT_TRUE(startHost());
  EXPECT_EQ(get(port_, "/page", "").status, 200);
  EXPECT_EQ(stopHost(), 0);
  EXPECT_EQ(readFile(target), "untouched\n");
  // The segment is still announced to the agent; remove it through that.
  auto values = keyValues(descriptorPath(hostPid_ > 0 ? hostPid_ : lastHostPid_));
  // Checked first because operator[] would insert an empty string for a missing key, and std::stoi
  // throws on that.
  ASSERT_EQ(values.count("Shmid"), 1u);
  rememberForRemoval(std::stoi(values["Shmid"]));
}

TEST_F(ModuleStartupTest, SecondInitInTheSameCopyEndsTheProcessWithStatusZero) {
  HostOptions options;
  options.arguments = {"--init-calls", "2"};
  // The host ends during start-up and never opens its port, so waiting for the port would be in
  // vain.
  options.waitForPort = false;
  ASSERT_TRUE(startHost(options));
  EXPECT_EQ(waitHost(), 0);
  std::vector<std::string> lines = logTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Http Socket Already assigned");
  // The first init did create its segment; it is the repeated call that ends the process.
  EXPECT_GE(logLine(lines, " shared memory successfully created"), 0);
  EXPECT_EQ(::access((agentDir_ + "/../host.port").c_str(), F_OK), -1);  // never served
}

TEST_F(ModuleStartupTest, ServerRootComesFromTheServerWhenTheVariableIsUnset) {
  // Port 9090 appears only in this file, so finding it in the descriptor proves that the module
  // learned the root from the server.
  writeFile(serverRoot_ + "/conf/httpd.conf", "Listen 127.0.0.1:9090\n");
  HostOptions options;
  options.setServerRootVariable = false;
  ASSERT_TRUE(startHost(options));
  auto shmid = registeredShmid();
  ASSERT_TRUE(shmid.has_value());
  EXPECT_EQ(readFile(descriptorPath(hostPid_)).rfind("Listen=127.0.0.1:9090\n", 0), 0u);
  EXPECT_EQ(stopHost(), 0);
}

TEST_F(ModuleStartupTest, NoServerRootLeavesTheServerUnmeasured) {
  HostOptions options;
  options.setServerRootVariable = false;
  // With the variable unset as well, no source for the root is left. Requests must still be
  // answered, and neither registration, log lines nor descriptor may appear.
  options.passServerRoot = false;
  ASSERT_TRUE(startHost(options));
  EXPECT_EQ(get(port_, "/page", "example").status, 200);
  EXPECT_EQ(stopHost(), 0);
  EXPECT_NE(::access(registrationPath().c_str(), F_OK), 0);
  EXPECT_TRUE(logTexts().empty());  // nothing set up, nothing logged
  EXPECT_TRUE(std::filesystem::is_empty(agentDir_ + "/config"));
}

// `limit` is the key in HostOptions::ipcLimits, `value` the text set for it, and `failure` the
// complete log line expected, trailing space included.
struct LimitCase {
  const char* name;
  const char* limit;
  const char* value;
  const char* failure;
};

// Kernel limits in a private IPC namespace make the creation fail; the
// server then serves as if the module were absent.
TEST_F(ModuleStartupTest, IpcLimitsReachedSwitchMeasurementOff) {
  // The first case allows 1000 bytes where one bucket needs 315512. In the second, the last of the
  // four numbers is the maximum count of semaphore sets, so 0 forbids even the first one.
  const std::vector<LimitCase> cases = {
      {"segment too large", "shmmax", "1000", "shared memory cannot be created"},
      {"no semaphore set left", "sem", "250 32000 32 0",
       " cannot create semaphores -- you may have reached the maximum no of semaphores allowed "
       "by the OS ...! "},
  };
  for (const LimitCase& c : cases) {
    // The log of the previous case is deleted next, so that its "Disabling" line cannot satisfy
    // this case's checks.
    SCOPED_TRACE(c.name);
    ::unlink((agentDir_ + "/logs/web_log").c_str());
    HostOptions options;
    options.ipcLimits[c.limit] = c.value;
    if (!startHost(options)) {
      if (earlyExitStatus_ == kNoIpcNamespace) GTEST_SKIP() << "no private IPC namespace (root)";
      FAIL() << "the host ended with status " << earlyExitStatus_;
    }
    EXPECT_EQ(get(port_, "/page", "example").status, 200);
    EXPECT_EQ(stopHost(), 0);
    std::vector<std::string> lines = logTexts();
    int failure = logLine(lines, c.failure);
    int disabling = logLine(lines, kDisabling);
    EXPECT_GE(failure, 0);
    // The specific reason has to come before the general message. As `failure` is at least 0, this
    // also proves that the second line was found, since a missing one gives -1.
    EXPECT_GT(disabling, failure);
    EXPECT_NE(::access(registrationPath().c_str(), F_OK), 0);
  }
}

TEST_F(ModuleStartupTest, RegistrationFileThatCannotBeWrittenKeepsMeasuring) {
  // rmdir() succeeds only on an empty directory, so the assertion also guards the premise that the
  // registration file has no place to go.
  ASSERT_EQ(::rmdir((serverRoot_ + "/logs").c_str()), 0);
  HostOptions options;
  options.environment["REQUEST_INTERVAL"] = "1";
  ASSERT_TRUE(startHost(options));
  EXPECT_TRUE(
      logHas(serverRoot_ +
             "/logs/.vostrel File cannot be created for writing: No such file or directory"));
  // The registration file does not exist here, so the segment is found through the descriptor and
  // attached by hand instead of with attachRegistered().
  auto values = keyValues(descriptorPath(hostPid_));
  ASSERT_EQ(values.count("Shmid"), 1u);
  int shmid = std::stoi(values["Shmid"]);
  rememberForRemoval(shmid);
  void* address = ::shmat(shmid, nullptr, SHM_RDONLY);
  // shmat() reports failure as the address -1, not as a null pointer.
  ASSERT_NE(reinterpret_cast<intptr_t>(address), -1);
  ASSERT_EQ(get(port_, "/page", "").status, 200);
  // The buckets follow the configuration block directly, so the first one starts kConfigInfoSize
  // bytes into the segment.
  const auto* bucket =
      reinterpret_cast<const ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize);
  EXPECT_EQ(bucket->globalCounters.requests, 1);
  ::shmdt(address);
  EXPECT_EQ(stopHost(), 0);
}

TEST_F(ModuleStartupTest, DescriptorFileThatCannotBeWrittenKeepsMeasuring) {
  ASSERT_EQ(::rmdir((agentDir_ + "/config").c_str()), 0);
  HostOptions options;
  options.environment["REQUEST_INTERVAL"] = "1";
  ASSERT_TRUE(startHost(options));
  EXPECT_TRUE(
      logHas("cannot open " + descriptorPath(hostPid_) + " File : No such file or directory"));
  // No companion can name the extension segment: it is removed at once, measuring goes on.
  EXPECT_TRUE(logHas("cannot write the extension file of " + descriptorPath(hostPid_)));
  // Only the config directory is missing; the registration file under the server root is still
  // written and leads to the segment.
  SegmentView segment = attachRegistered();
  ASSERT_NE(segment.address, nullptr);
  ASSERT_EQ(get(port_, "/page", "").status, 200);
  EXPECT_EQ(segment.bucket()->globalCounters.requests, 1);
  EXPECT_EQ(stopHost(), 0);
}

}  // namespace
}  // namespace vostrel::testing
