// segment_lifecycle_test.cc -- the segment's life in real processes: creation
// by server type, recovery of an earlier run, the parent's removal under the
// lock file, the daemonizing rule and the one-holder semaphores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/counting.h"
#include "common/counting/flush.h"
#include "common/counting/slot_table.h"
#include "common/discovery/server_info.h"
#include "common/layout/records.h"
#include "common/segment/cleanup.h"
#include "common/segment/registration.h"
#include "common/segment/segment_removal.h"
#include "shim/descriptor_table.h"
#include "shim/shim_init.h"
#include "tests/segment/segment_server.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

mode_t fileMode(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

bool logContains(const TempTree& tree, const std::string& text) {
  return readFile(tree.logPath()).find(text) != std::string::npos;
}

class SegmentTest : public ::testing::Test {
 protected:
  void TearDown() override { tree.sweep(); }
  TempTree tree;
};

// --- creation by server type ----------------------------------------------------

struct CreationCase {
  const char* name;
  int32_t type;
  int32_t maxProcesses;
  int32_t semaphores;
  std::vector<EndpointText> http;
  std::vector<EndpointText> ssl;
  int32_t buckets;
  int32_t semaphoresAfter;
  const char* listen;
  const char* serverType;
};

class CreationTest : public SegmentTest, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(CreationTest, MakesTheSegmentSemaphoresAndBothFiles) {
  const CreationCase& c = GetParam();
  EXPECT_EQ(runInChild([&] {
              startServer(tree, c.type, c.maxProcesses, c.semaphores, c.http, c.ssl);
              ASSERT_EQ(vostrelShimEnabled.load(), 1);
              EXPECT_EQ(numStructures.load(), c.buckets);
              EXPECT_EQ(serverIdentity.numSemaphores, c.semaphoresAfter);
              int id = shmid.load();
              struct shmid_ds status;
              ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
              EXPECT_EQ(status.shm_segsz, segmentSize(c.buckets));
              EXPECT_EQ(status.shm_perm.mode & 0777, 0660u);
              ConfigInfo* config = shmConfig.load();
              EXPECT_EQ(config->parentPid, -1);
              EXPECT_EQ(config->configVersion, -1);
              EXPECT_EQ(config->flushInterval, 60);
              EXPECT_EQ(reinterpret_cast<char*>(shmPtr.load()),
                        reinterpret_cast<char*>(config) + kConfigInfoSize);
              std::vector<int> semIds;
              for (int i = 0; i < c.buckets; ++i) {
                int semId = shmPtr.load()[i].semId;
                semIds.push_back(semId);
                EXPECT_EQ(semaphoreValue(semId), 1) << i;
                struct semid_ds semStatus;
                ASSERT_EQ(::semctl(semId, 0, IPC_STAT, &semStatus), 0);
                EXPECT_EQ(semStatus.sem_perm.mode & 0777, 0660u);
              }
              ASSERT_GT(maxSockets.load(), 0);
              for (int d = 0; d < std::min(maxSockets.load(), 1024); ++d) {
                EXPECT_EQ(typeOfSocket(d), SocketKind::kNotMeasured);
                EXPECT_EQ(socketClosed(d), 1);
              }
              EXPECT_EQ(std::string(pidFile), tree.serverRoot() + "logs/httpd.pid");

              std::string descriptor = tree.descriptorPath(::getpid());
              EXPECT_EQ(readFile(tree.registrationPath()),
                        "Shmid=" + std::to_string(id) + "\nFile=" + descriptor +
                            "\nStructures=" + std::to_string(c.buckets) + "\n");
              EXPECT_EQ(readFile(descriptor),
                        std::string(c.listen) + "\nShmid=" + std::to_string(id) + "\nServer_Type=" +
                            c.serverType + "\nStructures=" + std::to_string(c.buckets) + "\n");
              EXPECT_EQ(fileMode(tree.registrationPath()), 0640u);
              EXPECT_EQ(fileMode(descriptor), 0640u);
              EXPECT_TRUE(logContains(tree, " shared memory successfully created"));

              removeOwnSegment();
              struct shmid_ds now;
              ASSERT_EQ(::shmctl(id, IPC_STAT, &now), 0);  // still attached here
              EXPECT_NE(now.shm_perm.mode & SHM_DEST, 0u);
              for (int semId : semIds) EXPECT_FALSE(semaphoreExists(semId));
              EXPECT_FALSE(fileExists(descriptor));
              EXPECT_TRUE(fileExists(tree.registrationPath()));  // the next start-up reads it
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreationTest,
    ::testing::Values(
        CreationCase{"apacheDefault",
                     0,
                     150,
                     -1,
                     {{"*", 80}},
                     {{"*", 443}},
                     3,
                     -1,
                     "Listen=*:80,*:443",
                     "APACHE"},
        CreationCase{
            "apacheZeroSemaphores", 0, 150, 0, {{"*", 80}}, {}, 1, 0, "Listen=*:80", "APACHE"},
        CreationCase{"netscapeDefault",
                     1,
                     6,
                     -1,
                     {{"10.1.1.1", 8080}, {"*", 8081}},
                     {},
                     1,
                     1,
                     "Listen=10.1.1.1:8080,*:8081",
                     "NETSCAPE"},
        CreationCase{"netscapeFour", 1, 6, 4, {{"*", 80}}, {}, 4, 4, "Listen=*:80", "NETSCAPE"},
        CreationCase{
            "iplanetSslOnly", 2, 100, 2, {}, {{"*", 443}}, 2, 2, "Listen=*:443", "NETSCAPE"},
        CreationCase{"apacheThreaded", 3, 11, 5, {{"*", 80}}, {}, 5, 5, "Listen=*:80", "APACHE"}),
    [](const ::testing::TestParamInfo<CreationCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(SegmentTest, StartUpRefusalsAreLoggedAndLeaveMeasurementOff) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 150, -1, {}, {});
              EXPECT_EQ(vostrelShimEnabled.load(), 0);
              EXPECT_TRUE(logContains(tree, " No port found for the havrix ..!"));
              EXPECT_FALSE(fileExists(tree.registrationPath()));
              initializeVostrelShim();  // only once per process
              EXPECT_TRUE(logContains(tree, "Http socket already assigned!\n"));
            }),
            0);
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 7, 150, -1, {{"*", 80}}, {});
              EXPECT_EQ(vostrelShimEnabled.load(), 0);
              EXPECT_TRUE(logContains(tree, "Unknown server type --- ooops!"));
              EXPECT_EQ(shmid.load(), -1);
            }),
            0);
}

// --- recovery of an earlier run ---------------------------------------------------

TEST_F(SegmentTest, NextStartUpRemovesWhatAKilledServerLeft) {
  Pipe ids;
  pid_t first = startChild([&] {
    startServer(tree, 0, 150, -1, {{"*", 80}}, {});
    ids.send(shmid.load());
    for (int i = 0; i < 3; ++i) ids.send(shmPtr.load()[i].semId);
    ::raise(SIGKILL);  // no clean-up of any kind
  });
  int oldShmid = static_cast<int>(ids.receive());
  std::vector<int> oldSems;
  for (int i = 0; i < 3; ++i) oldSems.push_back(static_cast<int>(ids.receive()));
  EXPECT_EQ(waitChild(first), 128 + SIGKILL);
  ASSERT_TRUE(segmentExists(oldShmid));
  // The creator died, yet each bucket keeps exactly its one unit.
  for (int semId : oldSems) EXPECT_EQ(semaphoreValue(semId), 1);
  ASSERT_TRUE(fileExists(tree.descriptorPath(first)));

  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 150, -1, {{"*", 80}}, {});
              ASSERT_EQ(vostrelShimEnabled.load(), 1);
              EXPECT_FALSE(segmentExists(oldShmid));
              for (int semId : oldSems) EXPECT_FALSE(semaphoreExists(semId));
              EXPECT_FALSE(fileExists(tree.descriptorPath(first)));
              EXPECT_EQ(readFile(tree.registrationPath()),
                        "Shmid=" + std::to_string(shmid.load()) +
                            "\nFile=" + tree.descriptorPath(::getpid()) + "\nStructures=3\n");
              removeOwnSegment();
            }),
            0);
}

TEST_F(SegmentTest, AnotherUsersObjectsAreNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t kNobody = 65534;
  Pipe ids;
  pid_t stranger = startChild([&] {
    if (!dropPrivileges(kNobody, kNobody, {})) _exit(2);
    int id = ::shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
    int semId = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    int ownSem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    auto* config = static_cast<char*>(::shmat(id, nullptr, 0));
    reinterpret_cast<ResultStruct*>(config + kConfigInfoSize)->semId = semId;
    ids.send(id);
    ids.send(semId);
    ids.send(ownSem);
    _exit(0);
  });
  int theirs = static_cast<int>(ids.receive());
  int theirSem = static_cast<int>(ids.receive());
  int strayedSem = static_cast<int>(ids.receive());
  ASSERT_EQ(waitChild(stranger), 0);
  tree.noteSegment(theirs);
  tree.noteSemaphore(theirSem);
  tree.noteSemaphore(strayedSem);

  // Our own old segment whose bucket names the other user's semaphore, left by a run that
  // ended (its creator is gone, as after a crash).
  Pipe ourId;
  pid_t earlierRun = startChild([&] {
    int id = ::shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
    auto* mapped = static_cast<char*>(::shmat(id, nullptr, 0));
    reinterpret_cast<ResultStruct*>(mapped + kConfigInfoSize)->semId = strayedSem;
    ::shmdt(mapped);
    ourId.send(id);
    _exit(0);
  });
  int ours = static_cast<int>(ourId.receive());
  ASSERT_EQ(waitChild(earlierRun), 0);
  tree.noteSegment(ours);

  EXPECT_EQ(
      runInChild([&] {
        tree.useInThisProcess();
        writeFile(tree.registrationPath(), "Shmid=" + std::to_string(theirs) + "\nStructures=1\n");
        removePreviousRegistration(tree.registrationPath().c_str());
        EXPECT_TRUE(segmentExists(theirs));
        EXPECT_TRUE(semaphoreExists(theirSem));

        writeFile(tree.registrationPath(), "Shmid=" + std::to_string(ours) + "\nStructures=1\n");
        removePreviousRegistration(tree.registrationPath().c_str());
        EXPECT_FALSE(segmentExists(ours));
        EXPECT_TRUE(semaphoreExists(strayedSem));
      }),
      0);
}

// --- iPlanet 6 workers ----------------------------------------------------------------

// An attaching worker that did not inherit the segment takes a bucket's set
// only when it fits the segment; a forged word leaves it unmeasured. One
// forked by the creator keeps the ids it inherited, whatever the word says.
TEST_F(SegmentTest, IplanetWorkerTakesOnlySetsThatFitTheSegment) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 2, 100, 2, {{"*", 80}}, {});
              const int own = ownSemaphore(1);
              int twoSems = ::semget(IPC_PRIVATE, 2, IPC_CREAT | 0660);
              int otherMode = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
              tree.noteSemaphore(twoSems);
              tree.noteSemaphore(otherMode);
              for (int forged : {twoSems, otherMode, -1}) {
                SCOPED_TRACE(forged);
                shmPtr.load()[1].semId = forged;
                EXPECT_EQ(runInChild([&] {
                            shmid.store(-1);  // not the creator's child: nothing inherited
                            shmPtr.store(nullptr);
                            initIplanetSharedMemInfo();
                            EXPECT_EQ(vostrelShimEnabled.load(), 0);
                            EXPECT_EQ(ownSemaphore(1), -1);
                            EXPECT_TRUE(logContains(tree, "bucket 1 not taken"));
                          }),
                          0);
                EXPECT_EQ(runInChild([&] {
                            shmPtr.store(nullptr);
                            initIplanetSharedMemInfo();
                            EXPECT_EQ(vostrelShimEnabled.load(), 1);
                            EXPECT_EQ(ownSemaphore(1), own);
                          }),
                          0);
              }
              shmPtr.load()[1].semId = own;
            }),
            0);
}

TEST_F(SegmentTest, IplanetWorkerAttachesOnlyToWhatTheRegistrationNames) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 2, 100, 2, {{"*", 80}}, {});
              int id = shmid.load();
              std::string registration = readFile(tree.registrationPath());
              EXPECT_EQ(runInChild([&] {
                          shmid.store(-1);
                          shmPtr.store(nullptr);
                          initIplanetSharedMemInfo();
                          EXPECT_EQ(vostrelShimEnabled.load(), 1);
                          EXPECT_EQ(shmid.load(), id);
                          EXPECT_EQ(numStructures.load(), 2);
                          ASSERT_NE(shmPtr.load(), nullptr);
                          EXPECT_EQ(semaphoreValue(shmPtr.load()[1].semId), 1);
                        }),
                        0);
              writeFile(tree.registrationPath(), "File=/x\nStructures=2\n");
              EXPECT_EQ(runInChild([&] {
                          initIplanetSharedMemInfo();
                          EXPECT_EQ(vostrelShimEnabled.load(), 0);
                          EXPECT_TRUE(logContains(tree, "names no segment"));
                          vostrelShimEnabled.store(1);
                          writeFile(tree.registrationPath(), registration);
                          initIplanetSharedMemInfo();  // not retried, state untouched
                          EXPECT_EQ(vostrelShimEnabled.load(), 1);
                        }),
                        0);
              ::unlink(tree.registrationPath().c_str());
              EXPECT_EQ(
                  runInChild([&] {
                    initIplanetSharedMemInfo();
                    EXPECT_EQ(vostrelShimEnabled.load(), 0);
                    EXPECT_TRUE(logContains(
                        tree, tree.registrationPath() + " file not Exist for shared mem check"));
                  }),
                  0);
              // A segment smaller than the worker's buckets would crash it.
              int small = ::shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
              tree.noteSegment(small);
              writeFile(tree.registrationPath(), "Shmid=" + std::to_string(small) + "\n");
              EXPECT_EQ(runInChild([&] {
                          initIplanetSharedMemInfo();
                          EXPECT_EQ(vostrelShimEnabled.load(), 0);
                        }),
                        0);
            }),
            0);
}

// --- the parent's removal ------------------------------------------------------------

TEST_F(SegmentTest, ParentRemovalLeavesTheWithdrawalMarkForAttachedReaders) {
  Pipe toTest;
  Pipe toServer;
  pid_t server = startChild([&] {
    startServer(tree, 1, 1, -1, {{"*", 80}}, {});
    std::atexit(cleanup);
    toTest.send(shmid.load());
    toTest.send(shmPtr.load()[0].semId);
    toServer.receive();
    std::exit(0);
  });
  int id = static_cast<int>(toTest.receive());
  int semId = static_cast<int>(toTest.receive());
  ASSERT_GE(id, 0);
  // The agent stays attached across the removal.
  auto* agentView = static_cast<ConfigInfo*>(::shmat(id, nullptr, SHM_RDONLY));
  ASSERT_NE(agentView, reinterpret_cast<ConfigInfo*>(-1));
  EXPECT_EQ(agentView->configVersion, -1);
  toServer.send(1);
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_EQ(__atomic_load_n(&agentView->configVersion, __ATOMIC_ACQUIRE), kWithdrawnVersion);
  EXPECT_FALSE(semaphoreExists(semId));
  struct shmid_ds status;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
  EXPECT_NE(status.shm_perm.mode & SHM_DEST, 0u);  // gone once the agent lets go
  EXPECT_FALSE(fileExists(tree.descriptorPath(server)));
  EXPECT_TRUE(fileExists(tree.registrationPath()));
  EXPECT_FALSE(fileExists(tree.lockPath()));
  ::shmdt(agentView);
  EXPECT_FALSE(segmentExists(id));
}

// The parent's exit with or without a second attachment still counted (a reaped worker whose
// address space is not torn down yet, here the test's own), the agent's saved totals and its
// lock file as the case has them. A running agent that is not attached did not want the segment
// (it refused it, or had not found it yet): left, nobody would take it.
enum class AgentLock { kNone, kHolderGone, kHolderRunning, kHolderNotWrittenYet };

struct LeaveCase {
  const char* name;
  bool totals;
  AgentLock lock;
  bool attached;  // the test holds a second attachment at the parent's exit
  bool left;
};

class LeaveForAgentTest : public SegmentTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveForAgentTest, LeftUnlessAnAgentRunsOrNoneMetersHere) {
  const LeaveCase& c = GetParam();
  if (c.totals) writeFile(tree.agentDir() + "/data/totals", "saved\n");
  pid_t gone = startChild([] { std::_Exit(0); });
  ASSERT_EQ(waitChild(gone), 0);
  const std::string lock = tree.agentDir() + "/data/agent.lock";
  if (c.lock == AgentLock::kHolderGone) writeFile(lock, "pid " + std::to_string(gone) + "\n");
  if (c.lock == AgentLock::kHolderRunning) {
    writeFile(lock, "pid " + std::to_string(::getpid()) + " listen 127.0.0.1:1\n");
  }
  if (c.lock == AgentLock::kHolderNotWrittenYet) writeFile(lock, "");
  Pipe toTest;
  Pipe toServer;
  pid_t server = startChild([&] {
    startServer(tree, 1, 1, -1, {{"*", 80}}, {});
    std::atexit(cleanup);
    toTest.send(shmid.load());
    toServer.receive();
    std::exit(0);
  });
  const int id = static_cast<int>(toTest.receive());
  ASSERT_GE(id, 0);
  tree.noteSegment(id);
  ConfigInfo* view = nullptr;
  if (c.attached) {
    view = static_cast<ConfigInfo*>(::shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(view, reinterpret_cast<ConfigInfo*>(-1));
  }
  toServer.send(1);
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_EQ(fileExists(tree.descriptorPath(server)), c.left);
  EXPECT_EQ(logContains(tree, "left for the agent"), c.left);
  if (view != nullptr) {
    EXPECT_EQ(__atomic_load_n(&view->configVersion, __ATOMIC_ACQUIRE), kWithdrawnVersion);
    struct shmid_ds status;
    ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
    EXPECT_EQ((status.shm_perm.mode & SHM_DEST) == 0, c.left);
    ::shmdt(view);
  }
  ASSERT_EQ(segmentExists(id), c.left);
  if (c.left) {
    // What the agent finds on its return: the withdrawal mark.
    auto* left = static_cast<ConfigInfo*>(::shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(left, reinterpret_cast<ConfigInfo*>(-1));
    EXPECT_EQ(__atomic_load_n(&left->configVersion, __ATOMIC_ACQUIRE), kWithdrawnVersion);
    ::shmdt(left);
  }
  ::shmctl(id, IPC_RMID, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Attached, LeaveForAgentTest,
    ::testing::Values(
        LeaveCase{"no_agent_ever_ran", true, AgentLock::kNone, true, true},
        LeaveCase{"its_agent_is_gone", true, AgentLock::kHolderGone, true, true},
        LeaveCase{"its_agent_is_gone_alone", true, AgentLock::kHolderGone, false, true},
        LeaveCase{"an_agent_runs", true, AgentLock::kHolderRunning, true, false},
        LeaveCase{"an_agent_runs_elsewhere_attached", true, AgentLock::kHolderRunning, false,
                  false},
        LeaveCase{"an_agent_is_starting", true, AgentLock::kHolderNotWrittenYet, true, false},
        LeaveCase{"no_agent_meters_here", false, AgentLock::kHolderGone, true, false},
        LeaveCase{"no_agent_meters_here_alone", false, AgentLock::kHolderGone, false, false}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

// The shared parentPid word as the process finds it at exit; anyone in the
// agent's group can write it, so it must not decide the removal.
enum class Word { kUnset, kSelf, kOther };

struct ExitCase {
  const char* name;
  int32_t type;
  Word sharedParent;     // types 0 and 3: the word in the block
  bool ownParentIsSelf;  // types 1 and 2: the listening process
  bool removed;
};

class ExitRoleTest : public SegmentTest, public ::testing::WithParamInterface<ExitCase> {};

// The process here is the one that created the segment.
TEST_P(ExitRoleTest, OnlyTheParentRemoves) {
  const ExitCase& c = GetParam();
  Pipe toTest;
  pid_t server = startChild([&] {
    startServer(tree, c.type, 1, -1, {{"*", 80}}, {});
    int32_t word = -1;
    if (c.sharedParent == Word::kSelf) word = static_cast<int32_t>(::getpid());
    if (c.sharedParent == Word::kOther) word = static_cast<int32_t>(::getppid());
    shmConfig.load()->parentPid = word;
    parentPid.store(c.ownParentIsSelf ? static_cast<int32_t>(::getpid()) : -1);
    toTest.send(shmid.load());
    toTest.send(shmPtr.load()[0].semId);
    cleanup();
  });
  int id = static_cast<int>(toTest.receive());
  int semId = static_cast<int>(toTest.receive());
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_EQ(semaphoreExists(semId), !c.removed);
  EXPECT_EQ(fileExists(tree.descriptorPath(server)), !c.removed);
  EXPECT_EQ(segmentExists(id), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitRoleTest,
    ::testing::Values(ExitCase{"apacheParent", 0, Word::kSelf, false, true},
                      ExitCase{"apacheParentWordUnset", 0, Word::kUnset, false, true},
                      ExitCase{"apacheParentWordForged", 0, Word::kOther, false, true},
                      ExitCase{"apacheThreadedParent", 3, Word::kSelf, false, true},
                      ExitCase{"apacheThreadedWordUnset", 3, Word::kUnset, false, true},
                      ExitCase{"apacheThreadedWordForged", 3, Word::kOther, false, true},
                      ExitCase{"netscapeListener", 1, Word::kUnset, true, true},
                      ExitCase{"netscapeOtherProcess", 1, Word::kSelf, false, false},
                      ExitCase{"iplanetListener", 2, Word::kUnset, true, true}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// A worker of a live parent, with its own pid forged into the shared word (and
// then ended), removes nothing and flushes; the parent still removes at its
// exit although the word names the worker.
TEST_F(SegmentTest, AForgedParentWordMakesNoWorkerRemoveAndNoParentSkip) {
  for (int32_t type : {0, 3}) {
    SCOPED_TRACE(type);
    Pipe toTest;
    pid_t server = startChild([&] {
      startServer(tree, type, 1, -1, {{"*", 80}}, {});
      toTest.send(shmid.load());
      toTest.send(ownSemaphore(0));
      Pipe workerDone;
      pid_t worker = ::fork();
      if (worker == 0) {
        shmConfig.load()->parentPid = static_cast<int32_t>(::getpid());
        cleanup();
        _exit(0);
      }
      EXPECT_EQ(waitChild(worker), 0);
      EXPECT_TRUE(segmentExists(shmid.load()));
      EXPECT_TRUE(semaphoreExists(ownSemaphore(0)));
      EXPECT_TRUE(fileExists(tree.descriptorPath(::getpid())));
      cleanup();
    });
    int id = static_cast<int>(toTest.receive());
    int semId = static_cast<int>(toTest.receive());
    EXPECT_EQ(waitChild(server), 0);
    EXPECT_FALSE(segmentExists(id));
    EXPECT_FALSE(semaphoreExists(semId));
    EXPECT_FALSE(fileExists(tree.descriptorPath(server)));
  }
}

// A forged semId in a bucket names another user's set: the parent's removal
// deletes only the sets it created, and the foreign one survives.
TEST_F(SegmentTest, RemovalDeletesOnlyTheSetsThisProcessCreated) {
  int foreign = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  ASSERT_GE(foreign, 0);
  tree.noteSemaphore(foreign);
  Pipe toTest;
  pid_t server = startChild([&] {
    startServer(tree, 0, 1, -1, {{"*", 80}}, {});
    toTest.send(ownSemaphore(0));
    shmPtr.load()[0].semId = foreign;
    cleanup();
  });
  int own = static_cast<int>(toTest.receive());
  EXPECT_EQ(waitChild(server), 0);
  EXPECT_TRUE(semaphoreExists(foreign));
  EXPECT_FALSE(semaphoreExists(own));
}

// The launcher that created the segment forks the real master and exits: it removes nothing
// and hands the registration to the master, so the descriptor file and the registration
// name the process that stays.
TEST_F(SegmentTest, DaemonizingLauncherHandsTheRegistrationToItsChild) {
  for (int32_t type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    Pipe toTest;
    pid_t launcher = startChild([&] {
      startServer(tree, type, 1, -1, {{"*", 80}}, {});
      toTest.send(shmid.load());
      toTest.send(shmPtr.load()[0].semId);
      Pipe release;
      pid_t master = ::fork();
      if (master == 0) {
        release.receive();
        _exit(0);
      }
      cleanup();  // the launcher exits while the real master runs
      EXPECT_TRUE(semaphoreExists(shmPtr.load()[0].semId));
      EXPECT_FALSE(fileExists(tree.descriptorPath(::getpid())));
      EXPECT_TRUE(fileExists(tree.descriptorPath(master)));
      EXPECT_NE(
          readFile(tree.registrationPath()).find("File=" + tree.descriptorPath(master) + "\n"),
          std::string::npos);
      release.send(1);
      EXPECT_EQ(waitChild(master), 0);
    });
    int id = static_cast<int>(toTest.receive());
    int semId = static_cast<int>(toTest.receive());
    EXPECT_EQ(waitChild(launcher), 0);
    EXPECT_TRUE(segmentExists(id));
    EXPECT_TRUE(semaphoreExists(semId));
    tree.sweep();
  }
}

// A launcher whose child forks once more: the middle process of a double fork (lighttpd:
// fork, setsid, fork, the middle ends with exit(), the launcher waits to be told the server is
// ready), whose exit work ran before the launcher's, runs only after the launcher has handed
// the registration to it, or never ran (ended by _exit before the launcher's exit); and a
// master that forked a worker and stays. The registration ends at the process that stays in
// each, without a wait on the middle process: it passes the registration on itself.
TEST_F(SegmentTest, DaemonizingLauncherHandsTheRegistrationToTheProcessThatStays) {
  enum class Child { EndedBeforeTheLauncher, EndsAfterTheLauncher, EndedWithoutExitWork, Stays };
  for (Child shape : {Child::EndedBeforeTheLauncher, Child::EndsAfterTheLauncher,
                      Child::EndedWithoutExitWork, Child::Stays}) {
    SCOPED_TRACE(static_cast<int>(shape));
    pid_t launcher = startChild([&] {
      startServer(tree, 0, 1, -1, {{"*", 80}}, {});
      Pipe forked;
      Pipe release;
      Pipe launcherDone;
      pid_t child = ::fork();
      if (child == 0) {
        if (shape != Child::Stays) ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
          release.receive();
          _exit(0);
        }
        forked.send(grandchild);
        if (shape == Child::Stays) _exit(waitChild(grandchild));
        if (shape == Child::EndedWithoutExitWork) _exit(0);
        // Its exit work held back until the launcher has handed the registration over.
        if (shape == Child::EndsAfterTheLauncher) launcherDone.receive();
        cleanup();  // what exit() runs
        _exit(0);
      }
      auto grandchild = static_cast<pid_t>(forked.receive());
      ASSERT_GT(grandchild, 0);
      if (shape == Child::EndedBeforeTheLauncher || shape == Child::EndedWithoutExitWork) {
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      }
      cleanup();  // the launcher exits, told the server is ready
      if (shape == Child::EndsAfterTheLauncher) {
        EXPECT_TRUE(fileExists(tree.descriptorPath(child))) << "the launcher's live child first";
        launcherDone.send(1);
      }
      if (shape != Child::Stays) {
        EXPECT_EQ(waitChild(child), 0);
      }
      pid_t staying = shape == Child::Stays ? child : grandchild;
      EXPECT_TRUE(fileExists(tree.descriptorPath(staying)));
      EXPECT_FALSE(fileExists(tree.descriptorPath(::getpid())));
      EXPECT_FALSE(fileExists(tree.descriptorPath(shape == Child::Stays ? grandchild : child)));
      EXPECT_NE(
          readFile(tree.registrationPath()).find("File=" + tree.descriptorPath(staying) + "\n"),
          std::string::npos);
      release.send(1);
      if (shape == Child::Stays) {
        EXPECT_EQ(waitChild(child), 0);
      }
    });
    EXPECT_EQ(waitChild(launcher), 0);
    tree.sweep();
  }
}

// Apache's launcher forks the real parent and exits: that child, once its
// launcher is gone, is the one that removes (the descriptor named after the
// launcher goes too); its own workers never are.
TEST_F(SegmentTest, TheChildOfADaemonizingCreatorTakesTheRemovalOver) {
  for (int32_t type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    Pipe toTest;
    Pipe launcherGone;
    pid_t launcher = startChild([&] {
      startServer(tree, type, 1, -1, {{"*", 80}}, {});
      toTest.send(shmid.load());
      toTest.send(ownSemaphore(0));
      pid_t master = ::fork();
      if (master == 0) {
        launcherGone.receive();  // reparented: the launcher is no longer its parent
        pid_t worker = ::fork();
        if (worker == 0) {
          cleanup();  // a worker of the live master: flush at most
          _exit(0);
        }
        EXPECT_EQ(waitChild(worker), 0);
        EXPECT_TRUE(segmentExists(shmid.load()));
        cleanup();
        toTest.send(semaphoreExists(ownSemaphore(0)) ? 1 : 0);
        toTest.send(1);
        _exit(0);
      }
      toTest.send(master);
      cleanup();  // the launcher leaves: it still has the master as a child
      EXPECT_TRUE(segmentExists(shmid.load()));
    });
    int id = static_cast<int>(toTest.receive());
    int semId = static_cast<int>(toTest.receive());
    auto master = static_cast<pid_t>(toTest.receive());
    EXPECT_GT(master, 0);
    EXPECT_EQ(waitChild(launcher), 0);
    EXPECT_TRUE(segmentExists(id));
    EXPECT_TRUE(fileExists(tree.descriptorPath(master)));
    launcherGone.send(1);
    EXPECT_EQ(toTest.receive(), 0);  // the master's removal ran
    EXPECT_EQ(toTest.receive(), 1);
    EXPECT_TRUE(eventually([&] { return !segmentExists(id); }, 5));
    EXPECT_FALSE(semaphoreExists(semId));
    EXPECT_FALSE(fileExists(tree.descriptorPath(launcher)));
    EXPECT_FALSE(fileExists(tree.descriptorPath(master)));
  }
}

TEST_F(SegmentTest, UnreapedChildrenAreSeenWithoutReapingThem) {
  EXPECT_EQ(runInChild([&] {
              EXPECT_FALSE(hasUnreapedChildren());
              Pipe release;
              pid_t running = ::fork();
              if (running == 0) {
                release.receive();
                _exit(0);
              }
              EXPECT_TRUE(hasUnreapedChildren());
              release.send(1);
              siginfo_t info{};
              ::waitid(P_PID, running, &info, WEXITED | WNOWAIT);  // exited, not reaped
              EXPECT_TRUE(hasUnreapedChildren());
              EXPECT_TRUE(hasUnreapedChildren());  // still there: nothing was reaped
              EXPECT_EQ(waitChild(running), 0);
              EXPECT_FALSE(hasUnreapedChildren());
            }),
            0);
}

// --- one holder per bucket -----------------------------------------------------------

TEST_F(SegmentTest, BucketAdmitsExactlyOneHolderWhoeverDies) {
  Pipe toTest;
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 1, -1, {{"*", 80}}, {});
              toTest.send(shmPtr.load()[0].semId);
            }),
            0);  // the creator has ended
  int semId = static_cast<int>(toTest.receive());
  EXPECT_EQ(semaphoreValue(semId), 1);

  Pipe held;
  pid_t holder = startChild([&] {
    if (bucketTake(semId, BucketWait::kBounded) != 0) _exit(3);
    held.send(1);
    ::pause();
  });
  ASSERT_EQ(held.receive(), 1);
  EXPECT_EQ(semaphoreValue(semId), 0);
  EXPECT_EQ(bucketTake(semId, BucketWait::kNoWait), EAGAIN);  // a second holder is refused
  ::kill(holder, SIGKILL);                                    // dies inside its section
  EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
  EXPECT_EQ(semaphoreValue(semId), 1);

  ASSERT_EQ(bucketTake(semId, BucketWait::kNoWait), 0);
  EXPECT_EQ(semaphoreValue(semId), 0);
  EXPECT_EQ(bucketGive(semId), 0);
  EXPECT_EQ(semaphoreValue(semId), 1);
}

TEST_F(SegmentTest, UnlockSemaphoresNeverMakesASecondUnit) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 1, -1, {{"*", 80}}, {});
              int semId = shmPtr.load()[0].semId;
              unlockSemaphores();  // the unit is there: nothing to give
              EXPECT_EQ(semaphoreValue(semId), 1);

              Pipe held;
              Pipe release;
              pid_t holder = startChild([&] {
                if (bucketTake(semId, BucketWait::kBounded) != 0) _exit(3);
                held.send(1);
                release.receive();
                bucketGive(semId);
                _exit(0);
              });
              ASSERT_EQ(held.receive(), 1);
              unlockSemaphores();  // held by a live process: not lost
              EXPECT_EQ(semaphoreValue(semId), 0);
              release.send(1);
              EXPECT_EQ(waitChild(holder), 0);
              EXPECT_EQ(semaphoreValue(semId), 1);

              // A process that took the unit without undo and died lost it.
              EXPECT_EQ(runInChild([&] {
                          struct sembuf take = {0, -1, IPC_NOWAIT};
                          EXPECT_EQ(::semop(semId, &take, 1), 0);
                        }),
                        0);
              EXPECT_EQ(semaphoreValue(semId), 0);
              unlockSemaphores();
              EXPECT_EQ(semaphoreValue(semId), 1);
              unlockSemaphores();
              EXPECT_EQ(semaphoreValue(semId), 1);
              removeOwnSegment();
            }),
            0);
}

// A forged semId naming a set whose unit looks lost (value 0, never
// operated on): the restore and the flushes work on this process's own sets
// only, so the foreign set is neither raised nor taken.
TEST_F(SegmentTest, UnitRestoresAndFlushesNeverTouchAForgedSet) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 1, -1, {{"*", 80}}, {});
              const int own = ownSemaphore(0);
              int foreign = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0660);
              ASSERT_GE(foreign, 0);
              tree.noteSemaphore(foreign);
              shmPtr.load()[0].semId = foreign;
              unlockSemaphores();
              EXPECT_EQ(semaphoreValue(foreign), 0);
              EXPECT_EQ(semaphoreValue(own), 1);
              EXPECT_TRUE(segmentExists(shmid.load()));  // not taken for a vanished set
              // A flush takes the bucket by its own set and counts as usual.
              WorkingResult& slot = slotResult(0);
              countAdd(slot.globalCounters.requests, 3);
              slot.globalUpdated = 1;
              writeResult();
              EXPECT_EQ(shmPtr.load()[0].globalCounters.requests, 3);
              EXPECT_EQ(semaphoreValue(own), 1);
              struct semid_ds status {};
              ASSERT_EQ(::semctl(foreign, 0, IPC_STAT, &status), 0);
              EXPECT_EQ(status.sem_otime, 0) << "the forged set was operated on";
              removeOwnSegment();
              EXPECT_TRUE(semaphoreExists(foreign));
              EXPECT_FALSE(semaphoreExists(own));
            }),
            0);
}

TEST_F(SegmentTest, UnlockSemaphoresOnAVanishedSetRemovesTheSegment) {
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 1, -1, {{"*", 80}}, {});
              int id = shmid.load();
              ::semctl(shmPtr.load()[0].semId, 0, IPC_RMID);
              unlockSemaphores();
              EXPECT_TRUE(logContains(tree, "cannot unlock the semaphores "));
              struct shmid_ds status;
              ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);  // still attached here
              EXPECT_NE(status.shm_perm.mode & SHM_DEST, 0u);
            }),
            0);
}

}  // namespace
}  // namespace vostrel
