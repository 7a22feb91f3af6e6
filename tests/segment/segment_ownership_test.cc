// segment_ownership_test.cc -- who may use what a root-started server creates:
// its workers after they drop privileges, an agent in VOSTREL_GROUP, and
// nobody else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/discovery/server_info.h"
#include "common/layout/records.h"
#include "shim/shim_init.h"
#include "tests/segment/segment_server.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

// Starts a server as root in a child process, then tries what it created under other identities.
// startServer builds the segment, the semaphores, the two files and the log. The first test
// compares their owner and mode with the configuration, then runs further children that call
// dropPrivileges and try the same objects as worker, agent and stranger. The other tests cover a
// log that is already there and a server with no configured user. Expectations inside a child
// reach the test through runInChild's result, which has to be 0.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kAgentGroup = 64123;  // numbers need no entry in the user database
constexpr uid_t kAgentUser = 64124;
constexpr uid_t kStranger = 64125;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// The struct starts zeroed, so a path that cannot be read comes back as uid 0, gid 0, mode 0. The
// ids then look like root's, and the mode is what gives a missing file away.
Owner fileOwner(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

bool canOpen(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// shmat reports failure as the address -1, not as null, hence the cast. A successful attach is
// undone at once, so the probe leaves the segment's attach count as it was.
bool canAttach(int id, int flags) {
  void* address = ::shmat(id, nullptr, flags);
  if (reinterpret_cast<intptr_t>(address) == -1) return false;
  ::shmdt(address);
  return true;
}

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, while TearDown still runs and sweeps the
    // tree.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start as a server does";
  }
  void TearDown() override { tree.sweep(); }
  TempTree tree;
};

TEST_F(OwnershipTest, WorkersAndTheAgentGroupGetAccessAndNobodyElse) {
  EXPECT_EQ(
      runInChild([&] {
        ::setenv("VOSTREL_GROUP", std::to_string(kAgentGroup).c_str(), 1);
        // The checks below expect these names to resolve to 65534, so the host's user and group
        // database must map them that way.
        std::strcpy(workerUser, "nobody");
        std::strcpy(workerGroup, "nogroup");
        startServer(tree, 2, 1, -1, {{"*", 80}}, {});
        ASSERT_EQ(vostrelShimEnabled.load(), 1);
        int id = shmid.load();
        int semId = shmPtr.load()[0].semId;
        std::string descriptor = tree.descriptorPath(::getpid());

        struct shmid_ds segment;
        ASSERT_EQ(::shmctl(id, IPC_STAT, &segment), 0);
        EXPECT_EQ(segment.shm_perm.uid, kNobody);
        // VOSTREL_GROUP wins over workerGroup: the group is 64123, not nogroup's 65534. Workers
        // therefore get in through the owner bits and the agent through the group bits.
        EXPECT_EQ(segment.shm_perm.gid, kAgentGroup);
        // The kernel keeps flags of its own above the permission bits of shm_perm.mode, so they
        // are masked off before comparing.
        EXPECT_EQ(segment.shm_perm.mode & 0777, 0660u);
        struct semid_ds semaphore;
        ASSERT_EQ(::semctl(semId, 0, IPC_STAT, &semaphore), 0);
        EXPECT_EQ(semaphore.sem_perm.uid, kNobody);
        EXPECT_EQ(semaphore.sem_perm.gid, kAgentGroup);
        EXPECT_EQ(semaphore.sem_perm.mode & 0777, 0660u);
        struct Expected {
          std::string path;
          mode_t mode;
        } files[] = {{tree.registrationPath(), 0640}, {descriptor, 0640}, {tree.logPath(), 0660}};
        for (const Expected& file : files) {
          Owner owner = fileOwner(file.path);
          EXPECT_EQ(owner.uid, kNobody) << file.path;
          EXPECT_EQ(owner.gid, kAgentGroup) << file.path;
          EXPECT_EQ(owner.mode, file.mode) << file.path;
        }

        // A worker that dropped privileges flushes, attaches and logs.
        EXPECT_EQ(runInChild([&] {
                    // The empty list leaves no supplementary groups, so what follows succeeds
                    // through the owner uid alone.
                    ASSERT_TRUE(dropPrivileges(kNobody, kNogroup, {}));
                    ASSERT_EQ(bucketTake(semId, BucketWait::kBounded), 0);
                    shmPtr.load()[0].globalCounters.requests += 1;
                    EXPECT_EQ(bucketGive(semId), 0);
                    EXPECT_TRUE(canOpen(tree.registrationPath(), O_RDONLY));
                    EXPECT_TRUE(canOpen(tree.logPath(), O_WRONLY | O_APPEND));
                    initIplanetSharedMemInfo();  // an iPlanet 6 worker's own attach
                    EXPECT_EQ(vostrelShimEnabled.load(), 1);
                    EXPECT_EQ(shmid.load(), id);
                  }),
                  0);
        // The agent is not root but in VOSTREL_GROUP.
        EXPECT_EQ(runInChild([&] {
                    // Uid 64124 owns nothing here, so the group digit decides: 6 lets the agent
                    // attach for writing, 4 lets it read the descriptor.
                    ASSERT_TRUE(dropPrivileges(kAgentUser, kAgentGroup, {kAgentGroup}));
                    EXPECT_TRUE(canAttach(id, 0));
                    EXPECT_TRUE(canOpen(descriptor, O_RDONLY));
                    EXPECT_EQ(bucketTake(semId, BucketWait::kNoWait), 0);
                    EXPECT_EQ(bucketGive(semId), 0);
                  }),
                  0);
        // Any other local user gets nothing.
        EXPECT_EQ(runInChild([&] {
                    ASSERT_TRUE(dropPrivileges(kStranger, kStranger, {}));
                    EXPECT_FALSE(canAttach(id, SHM_RDONLY));
                    EXPECT_FALSE(canOpen(descriptor, O_RDONLY));
                    EXPECT_FALSE(canOpen(tree.registrationPath(), O_RDONLY));
                    EXPECT_FALSE(canOpen(tree.logPath(), O_WRONLY | O_APPEND));
                    // The unit is free at this point, so EACCES shows a refusal by permission and
                    // not a busy semaphore.
                    EXPECT_EQ(bucketTake(semId, BucketWait::kNoWait), EACCES);
                  }),
                  0);
        // The worker's increment was made in another process; reading 1 here shows that it went
        // into the shared segment and not into a private copy.
        EXPECT_EQ(shmPtr.load()[0].globalCounters.requests, 1);
      }),
      0);
}

TEST_F(OwnershipTest, ALogThatExistedBeforeTheServerKeepsItsOwner) {
  writeFile(tree.logPath(), "another server's line\n");
  ::chmod(tree.logPath().c_str(), 0640);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // clearly before the server
  EXPECT_EQ(runInChild([&] {
              std::strcpy(workerUser, "nobody");
              startServer(tree, 1, 1, -1, {{"*", 80}}, {});
              ASSERT_EQ(vostrelShimEnabled.load(), 1);
              // A log made by the server itself would be nobody's with mode 0660, as the first
              // test shows. This one keeps uid 0 and 0640, and the start-up line is still appended
              // to it.
              Owner log = fileOwner(tree.logPath());
              EXPECT_EQ(log.uid, 0u);
              EXPECT_EQ(log.mode, 0640u);
              EXPECT_NE(readFile(tree.logPath()).find(" shared memory successfully created"),
                        std::string::npos);
            }),
            0);
}

TEST_F(OwnershipTest, WithoutAConfiguredUserTheCreatorKeepsEverything) {
  EXPECT_EQ(runInChild([&] {
              ::unsetenv("VOSTREL_GROUP");
              workerUser[0] = '\0';
              workerGroup[0] = '\0';
              startServer(tree, 1, 1, -1, {{"*", 80}}, {});
              struct shmid_ds segment;
              ASSERT_EQ(::shmctl(shmid.load(), IPC_STAT, &segment), 0);
              EXPECT_EQ(segment.shm_perm.uid, ::geteuid());
              EXPECT_EQ(segment.shm_perm.gid, ::getegid());
              Owner descriptor = fileOwner(tree.descriptorPath(::getpid()));
              EXPECT_EQ(descriptor.uid, ::geteuid());
              EXPECT_EQ(descriptor.mode, 0640u);
              // The segment belongs to the creator's ids, so nobody counts as "other" and even a
              // read-only attach is refused.
              EXPECT_EQ(runInChild([&] {
                          ASSERT_TRUE(dropPrivileges(kNobody, kNogroup, {}));
                          EXPECT_FALSE(canAttach(shmid.load(), SHM_RDONLY));
                        }),
                        0);
            }),
            0);
}

}  // namespace
}  // namespace vostrel
