// segment_unit_test.cc -- bucket counts, the two files' exact bytes, the
// registration reader, the guarded recovery, the lock file, ownership rules
// and the one-unit semaphores, in one process with real files and objects.
// Built for the shim and for the module (the module's texts differ).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/counting/bucket_lock.h"
#include "common/discovery/endpoints.h"
#include "common/layout/extension.h"
#include "common/layout/records.h"
#include "common/segment/bucket_count.h"
#include "common/segment/lock_file.h"
#include "common/segment/ownership.h"
#include "common/segment/registration.h"
#include "common/segment/segment_create.h"
#include "tests/segment/segment_fixture.h"
#include "tests/support/case_name.h"

namespace vostrel {
namespace {

using testing::fileExists;
using testing::readFile;
using testing::segmentExists;
using testing::semaphoreExists;
using testing::semaphoreValue;
using testing::TempTree;
using testing::writeFile;

// The process-wide tree: this program reads its agent directory once (main).
TempTree* tree = nullptr;

// Keeps the set-id and sticky bits along with the permissions. A path that cannot be read gives 0,
// which no caller expects, so a missing file fails the comparison. It follows symbolic links.
mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// The tree serves the whole program, so the log may still hold lines from earlier tests. Callers
// search for text that contains a path of their own, which keeps an older line from matching.
bool logContains(const std::string& text) {
  return readFile(tree->logPath()).find(text) != std::string::npos;
}

// --- bucket counts ---------------------------------------------------------

struct BucketCase {
  // 0 and 3 are the types serverTypeName calls APACHE in the shim, 1 and 2 those it calls
  // NETSCAPE. The table also tries 9, outside both families, which gets one bucket although four
  // are asked for.
  int32_t type;
  int32_t maxProcesses;
  int32_t semaphores;  // NUM_SEMAPHORES, -1 unset
  int32_t buckets;
  // bucketCountFor takes the setting by pointer and may rewrite it. In the table that happens just
  // for types 1 and 2 with six processes and an unset value: -1 becomes 1.
  int32_t semaphoresAfter;
};

class BucketCountTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(BucketCountTest, FollowsTheServerFamilyRule) {
  const BucketCase& c = GetParam();
  // A local copy, because the parameter is const and the call may change the value.
  int32_t semaphores = c.semaphores;
  EXPECT_EQ(bucketCountFor(ServerModel{c.type}, c.maxProcesses, &semaphores), c.buckets);
  EXPECT_EQ(semaphores, c.semaphoresAfter);
  EXPECT_EQ(segmentSize(c.buckets), kConfigInfoSize + kResultStructSize * c.buckets);
}

// For types 0 and 3 the limit is 10 processes: up to it there are two buckets whatever is set;
// above it unset gives 3, a positive setting is taken as it is, and 0 or -4 gives 1. For types 1
// and 2 the limit is 5: up to it the family default of 1 or 2 holds even against a setting of 9;
// above it a positive setting counts, 0 gives 1, and unset gives the default again.
INSTANTIATE_TEST_SUITE_P(
    Table, BucketCountTest,
    ::testing::Values(BucketCase{0, 150, -1, 3, -1},  // 324,824 bytes
                      BucketCase{0, 150, 0, 1, 0},    // 315,512 bytes: asked for
                      BucketCase{0, 10, 7, 2, 7},     // at the threshold: two, whatever is set
                      BucketCase{3, 1, -1, 2, -1},    // one child of many threads: still two
                      BucketCase{0, 11, 5, 5, 5}, BucketCase{3, 11, -1, 3, -1},
                      BucketCase{3, 200, -4, 1, -4}, BucketCase{1, 5, 9, 1, 9},
                      BucketCase{1, 6, -1, 1, 1},  // one process: unset becomes 1
                      BucketCase{2, 5, -1, 2, -1}, BucketCase{2, 6, -1, 2, 1},
                      BucketCase{1, 6, 4, 4, 4}, BucketCase{2, 100, 0, 1, 0},
                      BucketCase{2, 100, 2, 2, 2}, BucketCase{9, 100, 4, 1, 4}),
    [](const ::testing::TestParamInfo<BucketCase>& info) {
      const BucketCase& c = info.param;
      using vostrel::testing::numberName;
      // googletest accepts only letters, digits and underscores in these names and wants them
      // unique. A plain "-1" would be refused, so the numbers go through numberName.
      return "Type" + numberName(c.type) + "Processes" + numberName(c.maxProcesses) + "Semaphores" +
             numberName(c.semaphores);
    });

// The steps between the sizes are equal: 320,168 - 315,512 = 4,656 bytes for one bucket. That
// leaves 315,512 - 4,656 = 310,856 bytes for the ConfigInfo in front of them. A change to either
// record moves these totals and breaks agreement with other programs that attach.
TEST(SegmentSize, MatchesTheLayout) {
  EXPECT_EQ(segmentSize(3), 324824u);
  EXPECT_EQ(segmentSize(1), 315512u);
  EXPECT_EQ(segmentSize(2), 320168u);
}

// --- paths -------------------------------------------------------------------

TEST(ServerRoot, GetsExactlyOneTrailingSlash) {
  // The slash is added only where it is missing, and an empty root becomes "/" rather than staying
  // empty.
  struct Case {
    const char* root;
    const char* expected;
  } cases[] = {{"/srv/www", "/srv/www/"}, {"/srv/www/", "/srv/www/"}, {"", "/"}, {"/", "/"}};
  for (const Case& c : cases) {
    char out[64];
    ASSERT_TRUE(serverRootWithSlash(c.root, out, sizeof out)) << c.root;
    EXPECT_STREQ(out, c.expected);
  }
  // "/abcd" needs seven bytes: five characters, the added slash and the terminator. The call has
  // to refuse instead of handing back a cut path, and a null root is refused as well.
  char small[5];
  EXPECT_FALSE(serverRootWithSlash("/abcd", small, sizeof small));
  EXPECT_FALSE(serverRootWithSlash(nullptr, small, sizeof small));
  char path[64];
  // The name is appended directly to the root, so the root must already end in its slash, as
  // serverRootWithSlash leaves it.
  ASSERT_TRUE(registrationPathFor(serverIdentity, "/srv/www/", path, sizeof path));
  EXPECT_STREQ(path, "/srv/www/logs/.vostrel");
  char descriptor[kRegistrationPathSize];
  ASSERT_TRUE(descriptorPathFor(4321, descriptor, sizeof descriptor));
  EXPECT_EQ(std::string(descriptor), tree->agentDir() + "/config/havrix.4321");
}

TEST(ServerTypeName, NamesTheFamily) {
  struct Case {
    int32_t type;
    const char* shim;
  } cases[] = {{0, "APACHE"}, {1, "NETSCAPE"}, {2, "NETSCAPE"}, {3, "APACHE"}};
  for (const Case& c : cases) {
    // In the module build the answer is APACHE whatever the type; the table's column applies to
    // the shim build.
    EXPECT_STREQ(serverTypeName(ServerModel{c.type}), kModule ? "APACHE" : c.shim) << c.type;
  }
}

TEST(DescriptorFileName, AcceptsOnlyHavrixDigitsDirectlyInTheConfigDirectory) {
  std::string prefix = tree->agentDir() + "/config/havrix.";
  writeFile(prefix + "100", "x");
  ::mkdir((prefix + "101").c_str(), 0755);
  ::symlink("/etc/passwd", (prefix + "102").c_str());
  // The answer depends on the text and on what is on disk. Names 101 and 102 are as well formed as
  // 100 and are refused for being a directory and a link. The link points at a regular file, so a
  // check that followed it would accept 102. Going through ".." is refused even where the path
  // would end in the right directory again.
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {prefix + "100", true},     // a regular file
      {prefix + "999999", true},  // absent: nothing to refuse
      {prefix + "101", false},    // a directory
      {prefix + "102", false},    // a symbolic link
      {prefix, false},            // no digits
      {prefix + "12a", false},
      {prefix + "1/../../../etc/passwd", false},
      {prefix + "../havrix.5", false},
      {"/etc/havrix.12", false},
      {tree->agentDir() + "/data/havrix.12", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDescriptorFileName(c.path.c_str()), c.accepted) << c.path;
  EXPECT_FALSE(isDescriptorFileName(nullptr));
}

// --- the Listen line and the descriptor file ---------------------------------

struct ListenCase {
  std::vector<ListenEntry> http;
  std::vector<ListenEntry> ssl;
  const char* expected;
};

class ListenLineTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenLineTest, SeparatesEntriesWithSingleCommas) {
  const ListenCase& c = GetParam();
  char out[512];
  int length = formatListenLine(out, sizeof out, c.http.data(), static_cast<int>(c.http.size()),
                                c.ssl.data(), static_cast<int>(c.ssl.size()));
  // A failure is reported as -1, which would become a huge size in the string constructor. It is
  // turned into 0, so a failed call compares as an empty string and the test fails in an orderly
  // way.
  EXPECT_EQ(std::string(out, length > 0 ? length : 0), c.expected);
}

// Ordinary endpoints come before SSL ones, and the comma between the two lists appears only if
// both have entries. The host "a%sb%n" must come out unchanged, which shows that host text is
// never used as a format. A port of -1 is printed as it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenLineTest,
    ::testing::Values(ListenCase{{}, {}, "Listen="},
                      ListenCase{{{"*", 80}}, {{"*", 443}}, "Listen=*:80,*:443"},
                      ListenCase{{{"10.0.0.1", 80}, {"*", 8080}}, {}, "Listen=10.0.0.1:80,*:8080"},
                      ListenCase{{}, {{"*", 443}, {"1.2.3.4", -1}}, "Listen=*:443,1.2.3.4:-1"},
                      ListenCase{{{"a%sb%n", 81}}, {}, "Listen=a%sb%n:81"},
                      ListenCase{
                          {{"h", 1}, {"i", 2}}, {{"j", 3}, {"k", 4}}, "Listen=h:1,i:2,j:3,k:4"}),
    [](const ::testing::TestParamInfo<ListenCase>& info) {
      return vostrel::testing::caseName(info.param.expected);
    });

TEST(ListenLine, RefusesWhatDoesNotFit) {
  ListenEntry http[] = {{"127.0.0.1", 8080}};
  char out[12];
  EXPECT_EQ(formatListenLine(out, sizeof out, http, 1, nullptr, 0), -1);
}

TEST(DescriptorContent, IsExactlyFourLinesFromTheEndpointTables) {
  // The endpoint tables belong to the process and not to one test, so entries left by an earlier
  // test would show up in the Listen line.
  clearEndpointTables(serverIdentity);
  addIpAddress(serverIdentity, 80, "*", kOrdinaryPortFlag);
  addSSLIpAddress(serverIdentity, 443, "*");
  char out[4096];
  int length = formatDescriptorContent(out, sizeof out, serverIdentity, 1234, "APACHE", 3);
  EXPECT_EQ(std::string(out, length > 0 ? length : 0),
            "Listen=*:80,*:443\nShmid=1234\nServer_Type=APACHE\nStructures=3\n");
  // With no endpoints the key is still written with nothing after it, so the file keeps its four
  // lines.
  clearEndpointTables(serverIdentity);
  length = formatDescriptorContent(out, sizeof out, serverIdentity, 7, "NETSCAPE", 1);
  EXPECT_EQ(std::string(out, length > 0 ? length : 0),
            "Listen=\nShmid=7\nServer_Type=NETSCAPE\nStructures=1\n");
}

TEST(DescriptorFile, IsWrittenExactlyWithMode0640AndNeverThroughALink) {
  clearEndpointTables(serverIdentity);
  addIpAddress(serverIdentity, 8080, "127.0.0.1", kOrdinaryPortFlag);
  addIpAddress(serverIdentity, 8081, "*", kOrdinaryPortFlag);
  std::string path = tree->agentDir() + "/config/havrix.4242";
  // The old text is longer than the new, so a write that did not truncate would leave a tail
  // behind. The file is also opened up to 0777: the mode passed to open applies only on creation,
  // so ending at 0640 takes an explicit change of the existing file.
  writeFile(path, "old content that is longer than the new one ............................");
  ::chmod(path.c_str(), 0777);
  ASSERT_TRUE(writeDescriptorFile(path.c_str(), serverIdentity, 55, "NETSCAPE", 2));
  EXPECT_EQ(readFile(path),
            "Listen=127.0.0.1:8080,*:8081\nShmid=55\nServer_Type=NETSCAPE\nStructures=2\n");
  EXPECT_EQ(modeOf(path), 0640u);

  std::string target = tree->base() + "/target";
  std::string link = tree->agentDir() + "/config/havrix.4243";
  writeFile(target, "untouched");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link has a perfectly good descriptor name, yet the write must fail and leave the target as
  // it was. Following it would let whoever placed the link choose which file gets overwritten.
  EXPECT_FALSE(writeDescriptorFile(link.c_str(), serverIdentity, 55, "NETSCAPE", 2));
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_TRUE(
      logContains(kModule ? "cannot open " + link + " File " : "cannot open the file: " + link));
  // Leaves the shared tables empty for whichever test runs next.
  clearEndpointTables(serverIdentity);
}

TEST(RegistrationFile, IsThreeLinesWithMode0640AndNeverThroughALink) {
  std::string path = tree->serverRoot() + "logs/.vostrel";
  ASSERT_TRUE(writeRegistrationFile(path.c_str(), 98765, "/x/config/havrix.12", 4));
  EXPECT_EQ(readFile(path), "Shmid=98765\nFile=/x/config/havrix.12\nStructures=4\n");
  EXPECT_EQ(modeOf(path), 0640u);
  // The second text is shorter than the first, so an exact match also proves that nothing of the
  // earlier registration remains.
  ASSERT_TRUE(writeRegistrationFile(path.c_str(), 1, "/y", 1));
  EXPECT_EQ(readFile(path), "Shmid=1\nFile=/y\nStructures=1\n");

  std::string target = tree->base() + "/registration-target";
  std::string link = tree->serverRoot() + "logs/link";
  writeFile(target, "untouched");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(writeRegistrationFile(link.c_str(), 1, "/y", 1));
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_TRUE(logContains(link + " File cannot be created for writing"));
  ::unlink(path.c_str());
}

// --- reading a registration file ----------------------------------------------

struct ReadCase {
  const char* name;
  std::string content;
  // When this is false the test does not look at shmid, so the 0 in those rows is just a filler.
  bool hasShmid;
  int32_t shmid;
  const char* file;  // null: none
  // 0 also stands for a file without a usable Structures line, as in the "empty" and
  // "notAtLineStart" rows.
  int32_t structures;
};

class RegistrationReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RegistrationReadTest, TakesKeysAtTheStartOfALineUntilStructures) {
  const ReadCase& c = GetParam();
  std::string path = tree->base() + "/read-" + c.name;
  writeFile(path, c.content);
  PreviousRegistration read;
  ASSERT_TRUE(readRegistrationFile(path.c_str(), &read));
  EXPECT_EQ(read.hasShmid, c.hasShmid);
  if (c.hasShmid) {
    EXPECT_EQ(read.shmid, c.shmid);
  }
  EXPECT_EQ(read.hasFile, c.file != nullptr);
  if (c.file != nullptr) {
    EXPECT_STREQ(read.file, c.file);
  }
  EXPECT_EQ(read.structures, c.structures);
}

// The keys differ in how they treat blanks. Shmid wants its digits right after the "=", so "Shmid=
// 5" counts as no id. File skips blanks and tabs and ends at the next one, so "/a/b c" gives
// "/a/b". Structures skips blanks too and ends the reading. In the overlong row "Shmid=3" stands
// 2,001 characters into its line; a reader working in pieces must not mistake the rest for a new
// line. 99999999999 exceeds the 32-bit maximum of 2,147,483,647 and is dropped instead of wrapping
// to some other segment's id.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationReadTest,
    ::testing::Values(
        ReadCase{"plain", "Shmid=77\nFile=/a/havrix.1\nStructures=2\n", true, 77, "/a/havrix.1", 2},
        ReadCase{"blanks", "Shmid=5\nFile= \t/a/b c\nStructures=  3\n", true, 5, "/a/b", 3},
        ReadCase{"blankAfterShmidKey", "Shmid= 5\nStructures=1\n", false, 0, nullptr, 1},
        ReadCase{"notAtLineStart", " Shmid=5\nxFile=/a\n Structures=9\n", false, 0, nullptr, 0},
        ReadCase{"stopsAtStructures", "Shmid=1\nStructures=2\nShmid=3\nFile=/late\n", true, 1,
                 nullptr, 2},
        ReadCase{"lastShmidBeforeStructures", "Shmid=1\nShmid=4\nStructures=2\n", true, 4, nullptr,
                 2},
        ReadCase{"noFinalLineFeed", "Shmid=8\nStructures=6", true, 8, nullptr, 6},
        ReadCase{"crlf", "Shmid=8\r\nFile=/f\r\nStructures=6\r\n", true, 8, "/f", 6},
        ReadCase{"overlongLineIgnoredPastItsEnd",
                 "#" + std::string(2000, 'y') + "Shmid=3\nShmid=9\nStructures=1\n", true, 9,
                 nullptr, 1},
        ReadCase{"hugeNumberIgnored", "Shmid=99999999999\nStructures=1\n", false, 0, nullptr, 1},
        ReadCase{"empty", "", false, 0, nullptr, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(RegistrationRead, OverlongFileValueIsCutNotOverrun) {
  std::string path = tree->base() + "/read-long-file";
  writeFile(path, "File=/" + std::string(1500, 'z') + "\nStructures=1\n");
  PreviousRegistration read;
  ASSERT_TRUE(readRegistrationFile(path.c_str(), &read));
  EXPECT_TRUE(read.hasFile);
  // One byte of the line buffer goes to the terminator and five to "File=", and the rest is the
  // longest value that can come through. The 1,501 characters written here are more than that.
  EXPECT_EQ(std::strlen(read.file), static_cast<size_t>(kRegistrationLineSize - 1 - 5));
}

TEST(RegistrationRead, MissingFileIsLogged) {
  std::string path = tree->base() + "/no-such-registration";
  PreviousRegistration read;
  EXPECT_FALSE(readRegistrationFile(path.c_str(), &read));
  EXPECT_TRUE(logContains(path + (kModule ? " file not Exist for shared mem check"
                                          : " file does not exist for shared mem check")));
}

// The answer has three values: 1 for an id found, 0 for a readable file without a usable one, -1
// for a file that cannot be read. Unlike readRegistrationFile, where a later Shmid line replaces
// an earlier one, the first one settles it here, even when it is not a number.
TEST(RegisteredShmid, IsTheFirstShmidLine) {
  struct Case {
    std::string content;
    int found;
    int32_t shmid;
  } cases[] = {{"Shmid=12\nShmid=13\n", 1, 12},
               {"File=/a\nShmid=44\nStructures=1\n", 1, 44},
               {"Structures=1\nShmid=45\n", 1, 45},  // the worker does not stop at Structures
               {"File=/a\nStructures=1\n", 0, -1},
               {"Shmid=x\nShmid=3\n", 0, -1}};  // the first Shmid line decides
  std::string path = tree->base() + "/shmid-lines";
  for (const auto& c : cases) {
    writeFile(path, c.content);
    int32_t id = -1;
    EXPECT_EQ(readRegisteredShmid(path.c_str(), &id), c.found) << c.content;
    if (c.found == 1) {
      EXPECT_EQ(id, c.shmid) << c.content;
    }
  }
  int32_t id = -1;
  EXPECT_EQ(readRegisteredShmid((tree->base() + "/none").c_str(), &id), -1);
}

// --- recovery of the previous registration -------------------------------------

// An earlier run's segment of `buckets` buckets whose sets are real.
struct OldRun {
  int shmid = -1;
  std::vector<int> semIds;
};

// Builds what a server that ended without cleaning up leaves behind: a segment with bucket records
// after the ConfigInfo, and one semaphore set for each bucket. Everything is noted for sweep,
// because several tests expect some of it to survive. This process is the creator of both kinds of
// object.
OldRun makeOldRun(int buckets, std::size_t size) {
  OldRun run;
  run.shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  tree->noteSegment(run.shmid);
  void* address = ::shmat(run.shmid, nullptr, 0);
  auto* records = reinterpret_cast<ResultStruct*>(static_cast<char*>(address) + kConfigInfoSize);
  for (int i = 0; i < buckets; ++i) {
    int semId = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    tree->noteSemaphore(semId);
    run.semIds.push_back(semId);
    // A record is written only if it lies wholly inside the segment: the second one needs
    // segmentSize(2), 320,168 bytes. A smaller size would otherwise mean writing past the mapping.
    if (size >= segmentSize(i + 1)) records[i].semId = semId;
  }
  ::shmdt(address);
  return run;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // All the recovery tests use the same registration path, so the file has to go or the next test
  // would start with this one's ids.
  void TearDown() override {
    tree->sweep();
    ::unlink(registration.c_str());
  }
  void writeRegistration(int shmid, const std::string& file, int structures) {
    writeFile(registration, "Shmid=" + std::to_string(shmid) + "\nFile=" + file +
                                "\nStructures=" + std::to_string(structures) + "\n");
  }
  std::string registration = tree->serverRoot() + "logs/.vostrel";
  // Recovery spares objects whose descriptor is named after a live process of this program, as
  // LiveRegistrationTest shows. The removals expected with this name therefore rely on 31337 not
  // being such a process.
  std::string descriptor = tree->agentDir() + "/config/havrix.31337";
};

// The size must fit the registered bucket count before anything is removed: two buckets make
// 320,168 bytes, and that is what the segment has. The semaphore ids are not in the registration
// file but in the bucket records, so they have to be read before the segment goes. The segment's
// creator is this very process, which does not count as another live server.
TEST_F(RecoveryTest, MatchingSegmentGoesWithItsSemaphoresAndDescriptor) {
  OldRun old = makeOldRun(2, segmentSize(2));  // 320,168 bytes
  writeFile(descriptor, "old");
  writeRegistration(old.shmid, descriptor, 2);
  removePreviousRegistration(registration.c_str());
  EXPECT_FALSE(segmentExists(old.shmid));
  for (int semId : old.semIds) EXPECT_FALSE(semaphoreExists(semId));
  EXPECT_FALSE(fileExists(descriptor));
}

TEST_F(RecoveryTest, WrongSizeKeepsTheSegmentButNotTheDescriptor) {
  OldRun old = makeOldRun(2, segmentSize(2));
  writeFile(descriptor, "old");
  // Three buckets would make 324,824 bytes, but the segment has 320,168. The id may by now belong
  // to somebody else, so the segment and the sets its records name stay. The descriptor is judged
  // by its name alone and goes.
  writeRegistration(old.shmid, descriptor, 3);
  removePreviousRegistration(registration.c_str());
  EXPECT_TRUE(segmentExists(old.shmid));
  for (int semId : old.semIds) EXPECT_TRUE(semaphoreExists(semId));
  EXPECT_FALSE(fileExists(descriptor));
}

TEST_F(RecoveryTest, VanishedSegmentStillDeletesTheDescriptor) {
  OldRun old = makeOldRun(1, segmentSize(1));
  ::shmctl(old.shmid, IPC_RMID, nullptr);
  writeFile(descriptor, "old");
  // The id in the file now leads nowhere. The semaphore ids were stored only inside the segment,
  // so recovery cannot reach the set, and sweep removes it in TearDown.
  writeRegistration(old.shmid, descriptor, 1);
  removePreviousRegistration(registration.c_str());
  EXPECT_TRUE(semaphoreExists(old.semIds[0]));  // nothing names it any more
  EXPECT_FALSE(fileExists(descriptor));
}

TEST_F(RecoveryTest, FileValuesOutsideTheConfigDirectoryAreNotDeleted) {
  std::string outside = tree->base() + "/precious";
  std::string link = tree->agentDir() + "/config/havrix.777";
  writeFile(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  std::string attempts[] = {
      outside, tree->agentDir() + "/config/havrix.1/../../../precious",
      tree->agentDir() + "/config/havrix.../precious",
      link,  // a link: the link itself stays too
  };
  for (const std::string& file : attempts) {
    // With -1 for the segment id there is no segment to look at, so the test isolates what happens
    // to the File value.
    writeRegistration(-1, file, 1);
    removePreviousRegistration(registration.c_str());
    EXPECT_TRUE(fileExists(outside)) << file;
    EXPECT_EQ(readFile(outside), "keep") << file;
  }
  EXPECT_TRUE(fileExists(link));
}

// --- withdrawn runs kept for the agent's return -----------------------------------

// An earlier run's segment of one bucket carrying `version`, with its descriptor file
// "havrix.<pid>" (unless `withFile` is false); answers the segment.
int leftRun(int32_t version, int pid, bool withFile = true) {
  OldRun old = makeOldRun(1, segmentSize(1));
  void* address = ::shmat(old.shmid, nullptr, 0);
  // ConfigInfo is the first record of the segment, so the attach address can be used for it
  // directly. This version is what tells recovery whether the run was withdrawn, consumed or
  // neither.
  static_cast<ConfigInfo*>(address)->configVersion = version;
  ::shmdt(address);
  if (withFile) {
    writeFile(tree->agentDir() + "/config/havrix." + std::to_string(pid),
              "Listen=*:80\nShmid=" + std::to_string(old.shmid) + "\nServer_Type=APACHE\n");
  }
  return old.shmid;
}

// The fields are segment id, bucket count and descriptor path. Lines written by
// writeRegistrationFile carry an end time as a fourth field; this form without it is accepted as
// input too.
std::string leftLine(int shmid, int pid) {
  return "Left=" + std::to_string(shmid) + " 1 " + tree->agentDir() + "/config/havrix." +
         std::to_string(pid) + "\n";
}

// A registration file's text with the end times of its "Left=" lines taken out.
std::string withoutTimes(const std::string& text) {
  // Cuts a Left= line at its last blank: "Left=7 1 /c/havrix.5 900" becomes "Left=7 1
  // /c/havrix.5". A line without a time would lose its path instead, so this is for text that
  // writeRegistrationFile produced. The last line gets a line feed even if it had none.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("Left=", 0) == 0) line = line.substr(0, line.rfind(' '));
    out += line + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

struct LeftCase {
  const char* name;
  int32_t version;
  // False leaves out the descriptor file, without which the agent has no way to the segment.
  bool withFile;
  bool attached;  // someone holds the old segment
  bool kept;
};

// RecoveryTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LeftRunTest : public RecoveryTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftRunTest, KeptOnlyWhileItWaitsForTheAgent) {
  const LeftCase& c = GetParam();
  const int shmid = leftRun(c.version, 4242, c.withFile);
  // Attaching raises the segment's attach count, which is how recovery can tell that someone still
  // uses it.
  void* holder = c.attached ? ::shmat(shmid, nullptr, SHM_RDONLY) : nullptr;
  const std::string file = tree->agentDir() + "/config/havrix.4242";
  writeRegistration(shmid, file, 1);
  // The order matters. removePreviousRegistration decides which runs are kept, and the following
  // write puts them into the new file as Left= lines, although it gets no list of them as an
  // argument. Writing first would replace the registration that names the old run.
  removePreviousRegistration(registration.c_str());
  ASSERT_TRUE(writeRegistrationFile(registration.c_str(), 99, descriptor.c_str(), 1));
  const std::string written = withoutTimes(readFile(registration));
  if (holder != nullptr) ::shmdt(holder);
  EXPECT_EQ(written.find(leftLine(shmid, 4242)) != std::string::npos, c.kept) << written;
  EXPECT_EQ(written.rfind("Shmid=99\nFile=" + descriptor + "\nStructures=1\n", 0), 0u) << written;
  // While someone was attached, the test checks only the registration text and the descriptor, not
  // what became of the segment.
  if (!c.attached) {
    EXPECT_EQ(segmentExists(shmid), c.kept);
  }
  EXPECT_EQ(fileExists(file), c.kept);
}

// The first row meets all the conditions: withdrawn version, descriptor present, nobody attached.
// The other rows change one of them at a time, and each change is enough to have the run dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, LeftRunTest,
    ::testing::Values(LeftCase{"withdrawn", kWithdrawnVersion, true, false, true},
                      LeftCase{"takenByTheAgent", kConsumedVersion, true, false, false},
                      LeftCase{"neverWithdrawn", 3, true, false, false},
                      LeftCase{"descriptorGone", kWithdrawnVersion, false, false, false},
                      LeftCase{"stillAttached", kWithdrawnVersion, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Four candidates compete for three places. The run named by Shmid= is the latest, so it goes
// behind the three from the Left= lines, and runs[0] at the front is pushed out together with its
// segment and descriptor. The repeated line for runs[3] must not use up a second place. In the new
// file the survivors still stand oldest first.
TEST_F(RecoveryTest, AtMostThreeRunsWaitTheNewestFirst) {
  // Four withdrawn runs: three named by Left= lines (oldest first), the last run's by Shmid=.
  int runs[4];
  std::string lines;
  for (int i = 0; i < 4; ++i) {
    runs[i] = leftRun(kWithdrawnVersion, 5000 + i);
    if (i < 3) lines += leftLine(runs[i], 5000 + i);
  }
  // A line naming the last run again, and lines that are none, are not taken.
  writeFile(registration, "Shmid=" + std::to_string(runs[3]) + "\nFile=" + tree->agentDir() +
                              "/config/havrix.5003\nStructures=1\n" + lines +
                              leftLine(runs[3], 5003) + "Left=x 1 /etc/passwd\nLeft=12 1\n");
  removePreviousRegistration(registration.c_str());
  ASSERT_TRUE(writeRegistrationFile(registration.c_str(), 99, descriptor.c_str(), 1));
  EXPECT_EQ(withoutTimes(readFile(registration)),
            "Shmid=99\nFile=" + descriptor + "\nStructures=1\n" + leftLine(runs[1], 5001) +
                leftLine(runs[2], 5002) + leftLine(runs[3], 5003));
  EXPECT_FALSE(segmentExists(runs[0]));
  EXPECT_FALSE(fileExists(tree->agentDir() + "/config/havrix.5000"));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(segmentExists(runs[i])) << i;
  EXPECT_TRUE(fileExists("/etc/passwd"));
  // The next start-up after the agent took one keeps the two others.
  void* address = ::shmat(runs[2], nullptr, 0);
  static_cast<ConfigInfo*>(address)->configVersion = kConsumedVersion;
  ::shmdt(address);
  // This start-up reads the file written just above, so it also shows that Left= lines survive a
  // round trip. Only runs[1] and runs[3] are still waiting, and the consumed one is removed.
  removePreviousRegistration(registration.c_str());
  ASSERT_TRUE(writeRegistrationFile(registration.c_str(), 98, descriptor.c_str(), 1));
  EXPECT_EQ(withoutTimes(readFile(registration)), "Shmid=98\nFile=" + descriptor +
                                                      "\nStructures=1\n" + leftLine(runs[1], 5001) +
                                                      leftLine(runs[3], 5003));
  EXPECT_FALSE(segmentExists(runs[2]));
}

TEST_F(RecoveryTest, AKeptRunWaitsADayFromItsEnd) {
  const long long now = static_cast<long long>(::time(nullptr));
  const int recent = leftRun(kWithdrawnVersion, 7000);
  const int old = leftRun(kWithdrawnVersion, 7001);
  std::string lines = leftLine(recent, 7000);
  // The position before the last character puts the time in front of the line feed, as the fourth
  // field.
  lines.insert(lines.size() - 1, " " + std::to_string(now - 60));
  std::string stale = leftLine(old, 7001);
  // Two days are 172,800 seconds, well beyond the 86,400 of the one day a run is kept, so a slow
  // test cannot change the outcome.
  stale.insert(stale.size() - 1, " " + std::to_string(now - 2 * 24 * 3600));
  // The Left= lines come after Structures, where the search for Shmid and File has already
  // stopped; they have to be read all the same. With no Shmid line there is no latest run to add.
  writeFile(registration, "Structures=1\n" + lines + stale);
  removePreviousRegistration(registration.c_str());
  ASSERT_TRUE(writeRegistrationFile(registration.c_str(), 99, descriptor.c_str(), 1));
  // The recent one keeps the end first recorded, however often it is looked at since.
  EXPECT_EQ(readFile(registration), "Shmid=99\nFile=" + descriptor + "\nStructures=1\n" + lines);
  EXPECT_TRUE(segmentExists(recent));
  EXPECT_FALSE(segmentExists(old));
  EXPECT_FALSE(fileExists(tree->agentDir() + "/config/havrix.7001"));
}

TEST_F(RecoveryTest, AKeptRunsFileTakenByALaterRunOfItsPidStays) {
  const int first = leftRun(kWithdrawnVersion, 6000);
  const int second = leftRun(kWithdrawnVersion, 6000);  // the same pid again: its file now
  const std::string file = tree->agentDir() + "/config/havrix.6000";
  // Both runs point at the same path, but the second leftRun call overwrote the file, and its
  // Shmid line now names the second segment. The first run has therefore lost its descriptor and
  // is removed, and removing it must not take the shared file along.
  writeFile(registration, "Shmid=" + std::to_string(second) + "\nFile=" + file +
                              "\nStructures=1\n" + leftLine(first, 6000));
  removePreviousRegistration(registration.c_str());
  ASSERT_TRUE(writeRegistrationFile(registration.c_str(), 99, descriptor.c_str(), 1));
  EXPECT_EQ(withoutTimes(readFile(registration)),
            "Shmid=99\nFile=" + descriptor + "\nStructures=1\n" + leftLine(second, 6000));
  EXPECT_FALSE(segmentExists(first));  // nothing names it for the agent any more
  EXPECT_TRUE(segmentExists(second));
  EXPECT_TRUE(fileExists(file));
}

// An extension segment of `size` bytes made by a child process (so another creator pid than
// this one's); its creator's pid in `maker`.
int extensionByAnotherProcess(std::size_t size, pid_t* maker) {
  // The kernel records the creating pid in the segment, so a different creator needs a real second
  // process. A System V segment outlives its maker, and the pipe carries the id back. The child
  // has been waited for on return, so the pid in maker is that of an ended process.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    // _exit leaves without running the exit handlers and stream flushes that the child inherited
    // from the test program.
    _exit(::write(pipeFds[1], &id, sizeof id) == sizeof id ? 0 : 1);
  }
  int id = -1;
  // A short read becomes -1, which the caller's ASSERT_GE turns into a failed test instead of work
  // on a random id.
  if (::read(pipeFds[0], &id, sizeof id) != sizeof id) id = -1;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::waitpid(child, nullptr, 0);
  *maker = child;
  return id;
}

struct OldExtensionCase {
  const char* name;
  bool oldSegmentStays;    // the old result segment is still there at the start
  bool madeByThisProcess;  // else by another process of this user
  // True names the descriptor after the extension's creator; false uses the fixture's
  // havrix.31337.
  bool descriptorNamesMaker;
  bool removed;
};

// googletest finds this by argument type and uses it when it prints the parameter; otherwise it
// would show the struct as raw bytes.
void PrintTo(const OldExtensionCase& c, std::ostream* os) { *os << c.name; }

class OldExtensionTest : public RecoveryTest,
                         public ::testing::WithParamInterface<OldExtensionCase> {};

// The ".ext" companion of the old descriptor can be written by anyone in the agent's group: it
// makes the start remove only an extension that the old server made.
TEST_P(OldExtensionTest, RemovedOnlyWhenTheOldServerMadeIt) {
  const OldExtensionCase& c = GetParam();
  OldRun old = makeOldRun(1, segmentSize(1));
  if (!c.oldSegmentStays) ::shmctl(old.shmid, IPC_RMID, nullptr);
  pid_t maker = ::getpid();
  int extension = c.madeByThisProcess ? ::shmget(IPC_PRIVATE, extensionSize(1), IPC_CREAT | 0600)
                                      : extensionByAnotherProcess(extensionSize(1), &maker);
  ASSERT_GE(extension, 0);
  tree->noteSegment(extension);
  const std::string file = c.descriptorNamesMaker
                               ? tree->agentDir() + "/config/havrix." + std::to_string(maker)
                               : descriptor;
  writeFile(file, "old");
  // The companion links the two segments: it repeats the old segment's id and adds the
  // extension's. What it says is a claim that recovery has to check against the objects
  // themselves.
  writeFile(file + ".ext", "Shmid=" + std::to_string(old.shmid) +
                               "\nExtension=" + std::to_string(extension) + "\n");
  writeRegistration(old.shmid, file, 1);
  removePreviousRegistration(registration.c_str());
  // While the old segment exists, its creator is the measure: both made by this process means
  // removal, different makers means the extension stays. Once the segment is gone, the pid in the
  // descriptor's name takes that role. The ".ext" file itself goes in all four cases.
  EXPECT_EQ(!segmentExists(extension), c.removed);
  EXPECT_FALSE(fileExists(file + ".ext"));
}

INSTANTIATE_TEST_SUITE_P(
    Makers, OldExtensionTest,
    ::testing::Values(
        OldExtensionCase{"made_with_the_old_segment", true, true, false, true},
        OldExtensionCase{"made_by_another_server", true, false, false, false},
        OldExtensionCase{"old_segment_gone_made_by_the_named_server", false, false, true, true},
        OldExtensionCase{"old_segment_gone_made_by_another_server", false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoveryTest, OwnLiveSegmentIsNeverRemoved) {
  OldRun current = makeOldRun(1, segmentSize(1));
  // What protects the segment is that its id equals the global shmid. Having been created by this
  // process is not enough: the other recovery tests remove such segments.
  shmid.store(current.shmid);
  writeRegistration(current.shmid, descriptor, 1);
  removePreviousRegistration(registration.c_str());
  // Back to -1, so that the global does not name this segment while later tests run their
  // recovery.
  shmid.store(-1);
  EXPECT_TRUE(segmentExists(current.shmid));
}

// A copy of a running server's tree (cp -a) carries that server's registration: its objects
// are left alone while a process running this program is the one the descriptor is named after
// or the segment's creator, and removed once that process is gone (or runs another program).
enum class Holder { kNamedByDescriptor, kCreatorOfTheSegment };

struct LiveCase {
  const char* name;
  // Says by which of the two traces recovery can recognize the holder; the other trace leads to no
  // other live process.
  Holder holder;
  bool sameProgram;  // the holder runs this program (a fork), else /bin/sleep
  bool kept;
};

class LiveRegistrationTest : public RecoveryTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveRegistrationTest, ALiveServersObjectsAreLeftUntilItEnds) {
  const LiveCase& c = GetParam();
  testing::Pipe ids;
  testing::Pipe done;  // never written: the holder waits on it until killed
  // The holder: a fork of this test (this program), or /bin/sleep; when it is the segment's
  // creator it makes the segment first.
  pid_t holder = testing::startChild([&] {
    if (c.holder == Holder::kCreatorOfTheSegment) {
      ids.send(::shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600));
    } else {
      // Sent although there is no segment, because the test waits for one value in either case.
      ids.send(-1);
    }
    // On success execl does not return: the pid stays the same, but it now belongs to a different
    // program. That is the situation after a pid has been reused.
    if (!c.sameProgram) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    done.receive(60);
  });
  ASSERT_GT(holder, 0);
  int created = static_cast<int>(ids.receive());
  OldRun old = makeOldRun(1, segmentSize(1));
  int segment = old.shmid;
  if (c.holder == Holder::kCreatorOfTheSegment) {
    ASSERT_GE(created, 0);
    // Noted at once, so the segment does not outlive the test if a later check stops it.
    tree->noteSegment(created);
    segment = created;
  }
  // Its exec done (when it execs): /proc shows the program it runs from now on.
  ASSERT_TRUE(testing::eventually(
      [&] {
        char link[64];
        char program[256] = {};
        std::snprintf(link, sizeof link, "/proc/%d/exe", holder);
        // Until the exec is done, the child still shows this test's program and would pass for a
        // live server. readlink adds no terminator; the zeroed buffer and the size less one supply
        // it.
        return ::readlink(link, program, sizeof program - 1) > 0 &&
               (c.sameProgram || std::strstr(program, "sleep") != nullptr);
      },
      10));
  const std::string named = c.holder == Holder::kNamedByDescriptor
                                ? tree->descriptorPath(holder)
                                : tree->agentDir() + "/config/havrix.31337";
  writeFile(named, "theirs");
  writeRegistration(segment, named, 1);
  // The log may already hold lines from other tests, so only the text added after this point is
  // searched.
  const std::string before = fileExists(tree->logPath()) ? readFile(tree->logPath()) : "";

  removePreviousRegistration(registration.c_str());
  EXPECT_EQ(segmentExists(segment), c.kept);
  EXPECT_EQ(fileExists(named), c.kept);
  const std::string log = fileExists(tree->logPath()) ? readFile(tree->logPath()) : "";
  const std::string line = "segment " + std::to_string(segment) + " named by " + registration +
                           " belongs to live server process " + std::to_string(holder);
  EXPECT_EQ(log.substr(before.size()).find(line) != std::string::npos, c.kept) << log;

  // Once the holder has ended, the next start-up removes them.
  ::kill(holder, SIGKILL);
  // A killed child keeps its pid until it has been waited for, so the second removal has to come
  // after this. It works from the same registration file. In the rows where the first call already
  // removed everything, it finds nothing left and must cope with that.
  testing::waitChild(holder);
  removePreviousRegistration(registration.c_str());
  EXPECT_FALSE(segmentExists(segment));
  EXPECT_FALSE(fileExists(named));
}

// The outcome follows sameProgram in all four rows: a live pid alone does not protect the objects,
// because it may have passed to an unrelated program.
INSTANTIATE_TEST_SUITE_P(
    Holders, LiveRegistrationTest,
    ::testing::Values(
        LiveCase{"descriptorNamesALiveServer", Holder::kNamedByDescriptor, true, true},
        LiveCase{"creatorIsALiveServer", Holder::kCreatorOfTheSegment, true, true},
        LiveCase{"descriptorNamesAnotherProgram", Holder::kNamedByDescriptor, false, false},
        LiveCase{"creatorRunsAnotherProgram", Holder::kCreatorOfTheSegment, false, false}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return info.param.name; });

// --- the lock file ---------------------------------------------------------------

std::string ownPidLine() { return std::to_string(::getpid()) + "\n"; }

TEST(LockFile, IsTakenAtOnceWhenFreeAndNamesItsHolder) {
  std::string path = tree->base() + "/lock-a";
  // The numbers are the attempts and the milliseconds between them, so this call could wait about
  // ten seconds. A free path is taken on the first attempt.
  EXPECT_EQ(lockFileTake(path.c_str(), 10, 1000), kLockTaken);
  EXPECT_EQ(readFile(path), ownPidLine());
  lockFileRelease(path.c_str());
  EXPECT_FALSE(fileExists(path));
  // Taking the same path again shows that the release left neither the file nor a remembered lock
  // behind.
  EXPECT_EQ(lockFileTake(path.c_str(), 3, 10), kLockTaken);
  lockFileRelease(path.c_str());
}

// A live holder is waited for, then broken at the last attempt: the caller
// is delayed by the wait at most and ends up holding the lock.
TEST(LockFile, ALiveHoldersLockIsBrokenAfterTheWait) {
  std::string path = tree->base() + "/lock-live";
  writeFile(path, "1\n");  // init: alive for as long as the test runs
  // Three attempts 10 ms apart keep the wait to some hundredths of a second. The file is fresh and
  // its pid is alive, so neither reason for breaking it at once applies and the attempts have to
  // run out.
  EXPECT_EQ(lockFileTake(path.c_str(), 3, 10), kLockTaken);
  EXPECT_EQ(readFile(path), ownPidLine());
  lockFileRelease(path.c_str());
  EXPECT_FALSE(fileExists(path));
}

// What someone in the agent's group can plant in the data directory. Each is
// broken at the first attempt (the wait here would be 100 s), never followed
// and never waited on; the caller then holds a lock file of its own.
TEST(LockFile, APlantedOrStaleLockIsBrokenAtOnce) {
  // A child that has ended and been waited for supplies a pid with no process behind it.
  pid_t gone = testing::startChild([] {});
  ASSERT_EQ(testing::waitChild(gone), 0);
  std::string target = tree->base() + "/lock-target";
  std::string other = tree->base() + "/lock-other-name";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"holder gone", [&](const std::string& p) { writeFile(p, std::to_string(gone) + "\n"); }},
      {"older than the wait",
       [](const std::string& p) {
         // Names the living pid 1, so age is the one reason left to break it: 200 seconds, against
         // a wait of 100 attempts times 1,000 ms, or 100 seconds.
         writeFile(p, "1\n");
         struct timespec old[2] = {{::time(nullptr) - 200, 0}, {::time(nullptr) - 200, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), old, 0);
       }},
      {"symbolic link", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); }},
      {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"hard link",
       [&](const std::string& p) {
         // Fresh and naming a living process, so nothing but the second name, a link count of 2,
         // can give it away.
         writeFile(other, "1\n");
         ::link(other.c_str(), p.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tree->base() + "/lock-planted";
    c.plant(path);
    struct stat planted {};
    // lstat looks at the link itself. Its target does not exist, so stat would fail in that case.
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
    auto started = ::time(nullptr);
    EXPECT_EQ(lockFileTake(path.c_str(), 100, 1000), kLockTaken);
    // The limit is half the full wait. That leaves room for a slow machine and for the
    // whole-second clock, and still catches a call that sat through the attempts.
    EXPECT_LT(::time(nullptr) - started, 50) << "waited for a planted lock";
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(readFile(path), ownPidLine());
    // The link's target was never created. An open that followed the link and created the file
    // would have made it appear here.
    EXPECT_FALSE(fileExists(target));  // a link is never followed
    lockFileRelease(path.c_str());
    EXPECT_FALSE(fileExists(path));
    ::unlink(other.c_str());
  }
}

// Release unlinks only the file this process created: one that replaced it
// (someone broke ours and took the lock) stays.
TEST(LockFile, ReleaseLeavesALockThatIsNotItsOwn) {
  std::string path = tree->base() + "/lock-replaced";
  ASSERT_EQ(lockFileTake(path.c_str(), 3, 10), kLockTaken);
  ::unlink(path.c_str());
  // Same path, but a new file with another holder's pid. A release that went by the path alone
  // would take the lock away from that holder.
  writeFile(path, "1\n");
  lockFileRelease(path.c_str());
  EXPECT_TRUE(fileExists(path));
  EXPECT_EQ(readFile(path), "1\n");
  ::unlink(path.c_str());
}

TEST(LockFile, MissingDirectoryDoesNotBlockForEver) {
  std::string path = tree->base() + "/no-such-dir/lock";
  // With no directory the file can never be created. The caller is told to go on without a lock,
  // and that answer differs from kLockTaken so that the two can be told apart. The release that
  // follows must cope with having nothing to remove.
  EXPECT_EQ(lockFileTake(path.c_str(), 10, 1000), kLockProceeding);
  lockFileRelease(path.c_str());
}

TEST(LockFile, HxLockUsesTheAgentDataDirectory) {
  // hx_lock takes no path and works on the tree's shared lock file, so one left by an earlier test
  // would turn this into a test of waiting.
  ASSERT_FALSE(fileExists(tree->lockPath()));
  EXPECT_EQ(hx_lock(), kLockTaken);
  EXPECT_TRUE(fileExists(tree->lockPath()));
  EXPECT_EQ(readFile(tree->lockPath()), ownPidLine());
  hx_unlock();
  EXPECT_FALSE(fileExists(tree->lockPath()));
}

// --- ownership ------------------------------------------------------------------

TEST(Ownership, RootHandsObjectsToTheWorkersAndTheAgentGroup) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  struct Case {
    // Only creator 0 can give the object to another user; with 1000 the uid stays 1000 whatever
    // user is configured.
    uid_t creator;
    const char* user;
    const char* group;
    // The agent group. It wins over the configured group and may be "4321" or "#4322"; null, empty
    // or an unknown name falls through to the next choice.
    const char* setting;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {0, "nobody", "nogroup", nullptr, kNobody, kNogroup},
      {0, "nobody", "nogroup", "4321", kNobody, 4321},
      {0, "nobody", "nogroup", "#4322", kNobody, 4322},
      {0, "#4242", "#77", "", 4242, 77},
      {0, "", "", nullptr, 0, 500},                          // nothing configured: the creator
      {1000, "nobody", "nogroup", nullptr, 1000, kNogroup},  // only root hands over the owner
      {1000, nullptr, nullptr, "4321", 1000, 4321},
      {0, "no-such-user-vostrel", "no-such-group-vostrel", "no-such-group-vostrel", 0, 500},
  };
  for (const Case& c : cases) {
    // 500 is the creator's own gid, the last resort. For the group the order is setting,
    // configured group, creator: "4321" beats nogroup, "#77" is used when the setting is empty,
    // and three unknown names end at 0 and 500. A creator other than root still passes on the
    // group.
    Ownership got = resolveOwnership(c.creator, 500, c.user, c.group, c.setting);
    EXPECT_EQ(got.uid, c.uid) << c.creator << " " << (c.user ? c.user : "-");
    EXPECT_EQ(got.gid, c.gid) << c.creator << " " << (c.setting ? c.setting : "-");
  }
}

// --- creation of the objects -------------------------------------------------------

TEST(SegmentObjects, HaveMode0660AndOneUnitPerBucket) {
  int32_t id = createSegmentObject(3);
  ASSERT_GE(id, 0);
  tree->noteSegment(id);
  struct shmid_ds status;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
  // Three buckets make 324,824 bytes. The kernel reports the size as requested, not rounded up to
  // whole pages, so an exact comparison works, and recovery can rely on one as well.
  EXPECT_EQ(status.shm_segsz, segmentSize(3));
  EXPECT_EQ(status.shm_perm.mode & 0777, 0660u);

  int32_t semId = -1;
  ASSERT_EQ(createBucketSemaphore(&semId), SemaphoreResult::kCreated);
  tree->noteSemaphore(semId);
  // The single unit has to be put in when the set is made. At 0 the first process to take the
  // bucket would wait for a unit nobody is going to give back.
  EXPECT_EQ(semaphoreValue(semId), 1);
  struct semid_ds semStatus;
  ASSERT_EQ(::semctl(semId, 0, IPC_STAT, &semStatus), 0);
  EXPECT_EQ(semStatus.sem_perm.mode & 0777, 0660u);
  tree->sweep();
}

TEST(BucketUnit, IsRestoredNeitherWhenPresentNorWhileHeld) {
  int32_t semId = -1;
  ASSERT_EQ(createBucketSemaphore(&semId), SemaphoreResult::kCreated);
  tree->noteSemaphore(semId);
  EXPECT_EQ(restoreBucketUnit(semId), 0);
  // Still 1: a restore that added a unit blindly would make it 2 and let two processes into the
  // bucket at once.
  EXPECT_EQ(semaphoreValue(semId), 1);
  // Now the value is 0 with a living holder. From the value alone this looks like a lost unit, so
  // the restore has to find out who took it before adding anything.
  ASSERT_EQ(bucketTake(semId, BucketWait::kNoWait), 0);  // this live process holds it
  EXPECT_EQ(restoreBucketUnit(semId), 0);
  EXPECT_EQ(semaphoreValue(semId), 0);
  ASSERT_EQ(bucketGive(semId), 0);
  EXPECT_EQ(semaphoreValue(semId), 1);
  ::semctl(semId, 0, IPC_RMID);
  // A removed set is an error, -1, as opposed to the 0 that means nothing needed doing.
  EXPECT_EQ(restoreBucketUnit(semId), -1);
}

}  // namespace
}  // namespace vostrel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives in main until all tests have run, so the global pointer stays valid throughout. The
  // directory must be in use before the first test, because the program reads it once and would
  // not notice a later change.
  vostrel::testing::TempTree process;
  vostrel::tree = &process;
  process.useInThisProcess();
  return RUN_ALL_TESTS();
}
