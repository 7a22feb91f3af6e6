// segment_flush_test.cc -- flushes in real processes: the exit flush of
// forked workers, and the monitor thread's cycles with a one-second interval.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/counting.h"
#include "common/counting/monitor.h"
#include "common/counting/slot_table.h"
#include "common/layout/records.h"
#include "common/segment/cleanup.h"
#include "shim/monitor_start.h"
#include "tests/segment/segment_server.h"
#include "tests/support/case_name.h"

namespace vostrel {
namespace {

using namespace vostrel::testing;  // NOLINT(google-build-using-namespace)

// A log that does not exist yet reads as empty text and gives false, so this can be polled before
// the first line is written.
bool logContains(const TempTree& tree, const std::string& text) {
  return readFile(tree.logPath()).find(text) != std::string::npos;
}

// A copy of this process's bucket, read while holding its semaphore.
ResultStruct bucketSnapshot() {
  ResultStruct* bucket = ownBucket();
  ResultStruct copy{};
  // A failed take gives the zeroed copy, so a caller polling for a non-zero count simply tries
  // again.
  if (bucketTake(bucket->semId, BucketWait::kBounded) != 0) return copy;
  copy = *bucket;
  bucketGive(bucket->semId);
  return copy;
}

// One site with one category, published as the process's copy.
void useOneSiteOneCategory() {
  static ConfigInfo config{};
  config.numSites = 1;
  config.numSiteCategories[0] = 1;
  config.configVersion = 1;
  setConfigInfo(config);
}

// Test bodies run in forked children, which leave through _exit or std::exit and so reach neither
// TearDown nor the tree's destructor. The test process alone sweeps and deletes the tree, after
// its child has ended.
class FlushTest : public ::testing::Test {
 protected:
  void TearDown() override { tree.sweep(); }
  TempTree tree;
};

// --- exit flushes ---------------------------------------------------------------

TEST_F(FlushTest, ApacheWorkerAddsSlotZeroAtExitWithoutLevels) {
  // Three generations: the child of runInChild plays the server, its child the worker, and the
  // worker's child the helper. The worker's levels of 1, -1 and 2 must all arrive as 0, while its
  // counts arrive whole.
  EXPECT_EQ(runInChild([&] {
              startServer(tree, 0, 1, -1, {{"*", 80}}, {});
              int32_t self = static_cast<int32_t>(::getpid());
              shmConfig.load()->parentPid = self;  // the parent learned by the workers
              parentPid.store(self);
              // Registered before the fork so that the worker inherits it. The server process
              // itself leaves through _exit and does not run it.
              std::atexit(cleanup);
              pid_t worker = startChild([&] {
                // The helper forked below inherits this value, which then differs from its own
                // pid. That is how a process that measured is told from one that did not.
                currentPid.store(static_cast<int32_t>(::getpid()));  // measured a connection
                useOneSiteOneCategory();
                // No update flag of the slot is set here, yet the bucket's three flags are
                // expected to be 1 after the exit flush.
                WorkingResult& slot = slotResult(0);
                countAdd(slot.globalCounters.requests, 7);
                countAdd(slot.globalCounters.connections, 2);
                countAdd(slot.globalCounters.activeConnections, 1);
                countAdd(slot.siteCounters[0].requests, 3);
                countAdd(slot.siteCounters[0].activeConnections, -1);
                countAdd(slot.categoryCounters[0][0].requests, 4);
                countAdd(slot.categoryCounters[0][0].pending, 2);
                timeAdd(slot.categoryCounters[0][0].responseTime, 0.5);
                // A helper it forks (a CGI process) never measured: its exit adds nothing.
                pid_t helper = startChild([] { std::exit(0); });
                // _exit leaves without the clean-up, and the status 4 makes the server's check of
                // the worker fail.
                if (waitChild(helper) != 0) _exit(4);
                // Has to be std::exit, since _exit would skip the atexit handler that does the
                // flush.
                std::exit(0);  // runs the inherited clean-up
              });
              ASSERT_EQ(waitChild(worker), 0);
              // Taken after the worker has been waited for, so its exit flush is complete.
              ResultStruct bucket = bucketSnapshot();
              EXPECT_EQ(bucket.globalCounters.requests, 7);
              EXPECT_EQ(bucket.globalCounters.connections, 2);
              EXPECT_EQ(bucket.globalCounters.activeConnections, 0);
              EXPECT_EQ(bucket.siteCounters[0].requests, 3);
              EXPECT_EQ(bucket.siteCounters[0].activeConnections, 0);
              EXPECT_EQ(bucket.categoryCounters[0][0].requests, 4);
              EXPECT_EQ(bucket.categoryCounters[0][0].pending, 0);
              EXPECT_DOUBLE_EQ(bucket.categoryCounters[0][0].responseTime, 0.5);
              EXPECT_EQ(bucket.globalUpdated, 1);
              EXPECT_EQ(bucket.siteUpdated, 1);
              EXPECT_EQ(bucket.categoryUpdated, 1);
            }),
            0);
}

class ThreadedExitFlushTest : public FlushTest, public ::testing::WithParamInterface<int32_t> {};

// Unlike the one-slot worker above, these types sum several slots at exit and do carry the global
// level, with a negative one counted as nothing.
TEST_P(ThreadedExitFlushTest, WorkerAddsItsLastIntervalAtExit) {
  int32_t type = GetParam();
  EXPECT_EQ(runInChild([&] {
              startServer(tree, type, 1, -1, {{"*", 80}}, {});
              int32_t self = static_cast<int32_t>(::getpid());
              if (type == 3) shmConfig.load()->parentPid = self;
              std::atexit(cleanup);
              pid_t worker = startChild([&] {
                currentPid.store(static_cast<int32_t>(::getpid()));  // measured a connection
                // Connections add up to 5 + 1 = 6. The levels are clamped slot by slot, 2 + 0 = 2;
                // clamping after the sum would turn 2 - 3 = -1 into 0.
                for (int slot : {0, 1}) {
                  WorkingResult& record = slotResult(slot);
                  countAdd(record.globalCounters.connections, slot == 0 ? 5 : 1);
                  countAdd(record.globalCounters.activeConnections, slot == 0 ? 2 : -3);
                  countSet(record.globalUpdated, 1);
                }
                std::exit(0);
              });
              ASSERT_EQ(waitChild(worker), 0);
              ResultStruct bucket = bucketSnapshot();
              EXPECT_EQ(bucket.globalCounters.connections, 6);
              EXPECT_EQ(bucket.globalCounters.activeConnections, 2);  // -3 adds nothing
              EXPECT_EQ(bucket.globalUpdated, 1);
              // A worker that never measured adds nothing.
              ASSERT_EQ(runInChild([&] {
                          // Counts and flag are set just as in the worker above, but currentPid is
                          // not set to this child's pid. The bucket must therefore stay at 6 and
                          // not reach 15.
                          countAdd(slotResult(0).globalCounters.connections, 9);
                          countSet(slotResult(0).globalUpdated, 1);
                          std::exit(0);
                        }),
                        0);
              EXPECT_EQ(bucketSnapshot().globalCounters.connections, 6);
            }),
            0);
}

// Type 0 has its own test above. The generator gives each case a unique name of letters and
// digits, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Types, ThreadedExitFlushTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           switch (static_cast<ServerModel>(info.param)) {
                             case ServerModel::kThreadedListener:
                               return std::string("ThreadedListener");
                             case ServerModel::kAttachingWorkers:
                               return std::string("AttachingWorkers");
                             case ServerModel::kThreadedWorkers:
                               return std::string("ThreadedWorkers");
                             default:
                               return "Type" + vostrel::testing::numberName(info.param);
                           }
                         });

// The own bucket held past the bounded wait: another bucket free at once takes the counts (the
// agent sums all buckets); with every bucket held, the counts are given up and logged.
TEST_F(FlushTest, ExitFlushFallsBackToAFreeBucketAndGivesUpWhenAllAreBusy) {
  struct Case {
    int32_t buckets;
    bool allHeld;
  };
  // Three buckets with bucket 0 held leave two to fall back on. One bucket, held, leaves no other
  // to try; two held buckets show that the search also gives up after trying others.
  for (Case c : {Case{3, false}, Case{1, true}, Case{2, true}}) {
    EXPECT_EQ(runInChild([&] {
                // More than ten processes with NUM_SEMAPHORES: c.buckets buckets.
                startServer(tree, 0, 20, c.buckets, {{"*", 80}}, {});
                ASSERT_EQ(numStructures.load(), c.buckets);
                shmConfig.load()->parentPid = static_cast<int32_t>(::getpid());
                std::atexit(cleanup);
                // Both pipes are made before the fork so that the two processes share them.
                Pipe held;
                Pipe release;
                // One held bucket in the first case, then 1 and 2 in the cases where all are held.
                const int32_t holdCount = c.allHeld ? c.buckets : 1;
                pid_t holder = startChild([&] {
                  for (int32_t b = 0; b < holdCount; ++b) {
                    // Leaving before the send makes the server's receive time out with -1, which
                    // fails the test instead of letting the worker run against a free bucket.
                    if (bucketTake(shmPtr.load()[b].semId, BucketWait::kBounded) != 0) _exit(3);
                  }
                  // Sent after the last take, so the worker is not forked until all the intended
                  // buckets are held.
                  held.send(1);
                  release.receive();
                  for (int32_t b = 0; b < holdCount; ++b) bucketGive(shmPtr.load()[b].semId);
                  // The holder inherited the clean-up handler too; _exit keeps it from running a
                  // flush of its own.
                  _exit(0);
                });
                ASSERT_EQ(held.receive(), 1);
                pid_t worker = startChild([&] {
                  currentPid.store(static_cast<int32_t>(::getpid()));
                  // Points the worker at the held bucket, so that its flush has to wait there
                  // first.
                  bucketNumber.store(0);  // the held one
                  countAdd(slotResult(0).globalCounters.requests, 7);
                  std::exit(0);
                });
                // The worker is waited for before the holder is released; in the other order its
                // flush could find bucket 0 free.
                EXPECT_EQ(waitChild(worker), 0);
                release.send(1);
                EXPECT_EQ(waitChild(holder), 0);
                int32_t total = 0;
                // Both children have ended, so the buckets are read here without taking their
                // semaphores.
                for (int32_t b = 0; b < c.buckets; ++b) {
                  total += shmPtr.load()[b].globalCounters.requests;
                }
                // The 7 requests may land in either free bucket, so the sum is checked and not one
                // particular bucket.
                EXPECT_EQ(total, c.allHeld ? 0 : 7);
                EXPECT_EQ(shmPtr.load()[0].globalCounters.requests, 0);
                // The skip line must appear when the counts were given up and must be absent when
                // another bucket took them.
                EXPECT_EQ(logContains(tree, "exit flush of process " + std::to_string(worker) +
                                                " skipped: bucket 0 busy"),
                          c.allHeld);
              }),
              0)
        << c.buckets << " buckets";
  }
}

// --- the monitor thread ----------------------------------------------------------

// Listening process of a threaded server whose first connection started the
// monitor, with a one-second flush interval and one site with one category.
void startMonitoredServer(const TempTree& tree) {
  // The caller starts the monitor itself, after filling in its slots, so that the first cycle
  // already finds the counts.
  startServer(tree, 1, 1, -1, {{"*", 80}}, {});
  ConfigInfo* shared = shmConfig.load();
  shared->flushInterval = 1;
  shared->numSites = 1;
  shared->numSiteCategories[0] = 1;
  // Stored last and with release order, so that a reader that acquires version 1 also sees the
  // site and category numbers written above.
  __atomic_store_n(&shared->configVersion, 1, __ATOMIC_RELEASE);
  currentPid.store(static_cast<int32_t>(::getpid()));
  bucketNumber.store(0);
}

// Follows one bucket through three stages: a first flush, a second one that adds a level again,
// and a consumed block that starts afresh.
TEST_F(FlushTest, MonitorCyclesAddLevelsClampedAndClearConsumedBlocks) {
  EXPECT_EQ(runInChild([&] {
              startMonitoredServer(tree);
              WorkingResult& slot = slotResult(0);
              countAdd(slot.globalCounters.connections, 3);
              countAdd(slot.globalCounters.activeConnections, -2);
              countSet(slot.globalUpdated, 1);
              countAdd(slot.categoryCounters[0][0].requests, 2);
              countAdd(slot.categoryCounters[0][0].pending, 3);
              countSet(slot.categoryUpdated, 1);
              startMonitorThread();
              ASSERT_TRUE(monitorThreadStarted());
              ASSERT_TRUE(
                  eventually([] { return bucketSnapshot().globalCounters.connections == 3; }, 10));
              // Counts move: 3 connections are now in the bucket and the slot reads 0. Levels are
              // copied: the slot keeps its -2 and 3, while the bucket gets 0 and 3.
              ResultStruct bucket = bucketSnapshot();
              EXPECT_EQ(bucket.globalCounters.activeConnections, 0);            // -2 adds nothing
              EXPECT_EQ(countRead(slot.globalCounters.activeConnections), -2);  // level kept
              EXPECT_EQ(countRead(slot.globalCounters.connections), 0);
              EXPECT_EQ(bucket.categoryCounters[0][0].requests, 2);
              EXPECT_EQ(bucket.categoryCounters[0][0].pending, 3);
              EXPECT_EQ(countRead(slot.categoryCounters[0][0].pending), 3);

              // The level is added again at each cycle in which the slot's flag is set.
              countSet(slot.categoryUpdated, 1);
              // The pending level is still 3 in the slot, so one more flagged cycle makes 3 + 3 =
              // 6 in the bucket.
              EXPECT_TRUE(eventually(
                  [] { return bucketSnapshot().categoryCounters[0][0].pending == 6; }, 10));

              // The agent consumes the global block: the next cycle starts it afresh.
              ResultStruct* shared = ownBucket();
              // The test plays the agent here and takes the semaphore as the agent would, so the
              // monitor cannot flush between the two writes.
              ASSERT_EQ(bucketTake(shared->semId, BucketWait::kBounded), 0);
              // A marker that no slot ever counted. If the monitor merely added to the block, the
              // 99 would stay.
              shared->globalCounters.requests = 99;
              shared->globalUpdated = 0;
              bucketGive(shared->semId);
              EXPECT_TRUE(eventually(
                  [] {
                    // Both counts come from a single snapshot, so they belong to the same moment.
                    ResultStruct now = bucketSnapshot();
                    return now.globalCounters.requests == 0 && now.globalCounters.connections == 0;
                  },
                  10));
              // Clearing a consumed block does not mark it as updated.
              EXPECT_EQ(bucketSnapshot().globalUpdated, 0);
            }),
            0);
}

TEST_F(FlushTest, MonitorRefreshesTheConfigurationOnlyForANewerVersion) {
  EXPECT_EQ(
      runInChild([&] {
        startMonitoredServer(tree);
        startMonitorThread();
        // Waits for the first copy before changing numSites; a change made earlier would be part
        // of that copy and the test would show nothing.
        ASSERT_TRUE(eventually([] { return configInfoVersion() == 1; }, 10));  // first copy
        ConfigInfo* shared = shmConfig.load();
        shared->numSites = 2;  // same version: not taken
        // Two full cycles later the copy still has one site.
        countAdd(slotResult(0).globalCounters.requests, 1);
        countSet(slotResult(0).globalUpdated, 1);
        // A request arriving in the bucket proves that a cycle has run. Two are awaited, because
        // the first may come from a cycle already under way when numSites changed.
        ASSERT_TRUE(eventually([] { return bucketSnapshot().globalCounters.requests >= 1; }, 10));
        countAdd(slotResult(0).globalCounters.requests, 1);
        countSet(slotResult(0).globalUpdated, 1);
        ASSERT_TRUE(eventually([] { return bucketSnapshot().globalCounters.requests >= 2; }, 10));
        {
          // The block ends this view before the next version is published; a new view is taken for
          // the second check.
          ConfigView copy;
          EXPECT_EQ(copy->numSites, 1);
        }
        // numSites was written earlier, so the release store makes the 2 visible to whoever
        // acquires version 2.
        __atomic_store_n(&shared->configVersion, 2, __ATOMIC_RELEASE);
        EXPECT_TRUE(eventually([] { return configInfoVersion() == 2; }, 10));
        ConfigView copy;
        EXPECT_EQ(copy->numSites, 2);
      }),
      0);
}

// A child plays the agent and holds the bucket for three seconds against a one-second interval, so
// the monitor meets a busy bucket while counts are waiting in the slot.
TEST_F(FlushTest, MonitorSkipsABusyBucketAndKeepsTheCounts) {
  EXPECT_EQ(
      runInChild([&] {
        startMonitoredServer(tree);
        startMonitorThread();
        int semId = ownBucket()->semId;
        Pipe seen;
        Pipe held;
        pid_t agent = startChild([&] {
          if (bucketTake(semId, BucketWait::kBounded) != 0) _exit(3);
          held.send(1);
          ::sleep(3);  // several cycles and bounded waits
          // Read while the semaphore is still held, so a flush that follows the release cannot be
          // mistaken for one made during the hold.
          seen.send(ownBucket()->globalCounters.connections);
          bucketGive(semId);
          _exit(0);
        });
        // The counts are added once the child holds the bucket; otherwise a cycle could flush them
        // before the take.
        ASSERT_EQ(held.receive(), 1);
        countAdd(slotResult(0).globalCounters.connections, 4);
        countSet(slotResult(0).globalUpdated, 1);
        // This receive also spans the child's three-second sleep, well within its default limit of
        // 30 seconds.
        EXPECT_EQ(seen.receive(), 0);  // nothing was added while the agent held it
        EXPECT_EQ(waitChild(agent), 0);
        EXPECT_TRUE(eventually([] { return bucketSnapshot().globalCounters.connections == 4; },
                               10));  // the thread lived on and added them later
      }),
      0);
}

// The semaphore set is removed under the running thread, so a later take fails because the set is
// gone, not because it is busy. The error line in the log shows that the thread noticed.
TEST_F(FlushTest, MonitorEndsWhenTheSemaphoreIsGone) {
  EXPECT_EQ(
      runInChild([&] {
        startMonitoredServer(tree);
        startMonitorThread();
        ::semctl(ownBucket()->semId, 0, IPC_RMID);
        EXPECT_TRUE(eventually(
            [&] { return logContains(tree, "In Monitor Cannot lock shared memory structure "); },
            10));
      }),
      0);
}

TEST_F(FlushTest, MonitorRefusesUnknownTypes) {
  // Values on both sides of the types 0 to 3 that the other tests start.
  for (int32_t type : {-1, 4, 7}) {
    EXPECT_EQ(runInChild([&] {
                // No server is started, so there is no segment here; the tree is set just to give
                // the refusal a log to go to.
                tree.useInThisProcess();
                webServerType.store(ServerModel{type});
                // Called directly instead of through a thread, so that its return can be checked.
                EXPECT_EQ(monitor(nullptr), nullptr);  // returns at once
                EXPECT_TRUE(logContains(tree, "This Web server type not supported "));
              }),
              0)
        << type;
  }
}

// A one-slot worker's monitor flushes slot 0 as writeResult does (no global level), so an idle
// worker's counts arrive without its next write.
TEST_F(FlushTest, OneSlotMonitorFlushesSlotZeroLikeAWrite) {
  // Same set-up as startMonitoredServer but with type 0, where slot 0 is the worker's one slot.
  EXPECT_EQ(
      runInChild([&] {
        startServer(tree, 0, 1, -1, {{"*", 80}}, {});
        ConfigInfo* shared = shmConfig.load();
        shared->flushInterval = 1;
        shared->numSites = 1;
        shared->numSiteCategories[0] = 1;
        __atomic_store_n(&shared->configVersion, 1, __ATOMIC_RELEASE);
        currentPid.store(static_cast<int32_t>(::getpid()));
        bucketNumber.store(0);
        WorkingResult& slot = slotResult(0);
        countAdd(slot.globalCounters.requests, 5);
        // This level of 1 must stay in the slot and not reach the bucket, unlike the global level
        // of the threaded types.
        countAdd(slot.globalCounters.activeConnections, 1);
        countSet(slot.globalUpdated, 1);
        countAdd(slot.siteCounters[0].requests, 5);
        countSet(slot.siteUpdated, 1);
        startMonitorThread();
        // Waiting for the requests is enough to know that the flush happened; the remaining checks
        // read its result.
        ASSERT_TRUE(eventually([] { return bucketSnapshot().globalCounters.requests == 5; }, 10));
        ResultStruct bucket = bucketSnapshot();
        EXPECT_EQ(bucket.globalCounters.activeConnections, 0);
        EXPECT_EQ(bucket.siteCounters[0].requests, 5);
        EXPECT_EQ(countRead(slot.globalCounters.requests), 0);
        EXPECT_EQ(countRead(slot.globalCounters.activeConnections), 1);
      }),
      0);
}

// The thread ids of this process's monitor threads, found by name.
std::vector<pid_t> monitorThreadIds() {
  std::vector<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  // The listing also holds "." and "..". The first has no comm file, and the second gives the
  // process's own name.
  while (dirent* entry = ::readdir(tasks)) {
    std::string name;
    // A thread that ends between the listing and this read leaves the name empty and is passed
    // over.
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    if (name == kMonitorThreadName) ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(tasks);
  return ids;
}

// The SigBlk masks of this process's monitor threads.
std::vector<unsigned long long> monitorThreadMasks() {
  std::vector<unsigned long long> masks;
  for (pid_t id : monitorThreadIds()) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // "SigBlk:" is seven characters; what follows is a tab, which stoull skips, and a
      // hexadecimal mask. A mask of 4003 has bits 0, 1 and 14 set, which are signals 1, 2 and 15.
      if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  return masks;
}

TEST_F(FlushTest, MonitorThreadBlocksEverySignalAndStartsOncePerProcess) {
  EXPECT_EQ(
      runInChild([&] {
        startMonitoredServer(tree);
        startMonitorThread();
        startMonitorThread();  // once per process
        std::vector<unsigned long long> masks;
        // Polled, because the thread can be found only once it runs under its name.
        ASSERT_TRUE(eventually(
            [&] {
              masks = monitorThreadMasks();
              return !masks.empty();
            },
            10));
        // Exactly one mask, although the start was called twice.
        ASSERT_EQ(masks.size(), 1u);
        for (int signal :
             {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM, SIGWINCH}) {
          // Signal n has bit n - 1: SIGTERM, 15, is bit 14 or 0x4000.
          EXPECT_NE(masks[0] & (1ULL << (signal - 1)), 0u) << signal;
        }
#if !defined(__SANITIZE_THREAD__)  // it cannot start threads after a threaded fork
        // A child forked from here has no monitor until it starts its own.
        EXPECT_EQ(runInChild([] {
                    // fork copies memory but only the calling thread, so the child must not take
                    // its parent's monitor for one of its own.
                    EXPECT_FALSE(monitorThreadStarted());
                    EXPECT_TRUE(monitorThreadMasks().empty());
                    startMonitorThread();
                    EXPECT_TRUE(monitorThreadStarted());
                    EXPECT_TRUE(eventually([] { return monitorThreadMasks().size() == 1; }, 10));
                  }),
                  0);
#endif
      }),
      0);
}

// The descriptors open in the table of this process's thread `task`.
std::set<int> taskDescriptors(pid_t task) {
  std::set<int> open;
  const std::string path = "/proc/self/task/" + std::to_string(task) + "/fd";
  DIR* fds = ::opendir(path.c_str());
  if (fds == nullptr) return open;
  // Listing the directory opens a descriptor itself, which would otherwise show up among the
  // results.
  const int own = ::dirfd(fds);
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The listing's own descriptor is left out only when the caller looks at itself. For another
    // thread the same number may be a real entry of that thread's own table, so it is kept.
    if (fd != own || task != ::gettid()) open.insert(fd);
  }
  ::closedir(fds);
  return open;
}

// A filter that allows every call: enough for the process to count as filtered.
bool installAllowingFilter() {
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{1, &allow};
  // Without privileges the kernel refuses a filter unless no-new-privileges is set first, so the
  // order of the two calls matters. Both settings last for the life of the process, which is why
  // this runs in a child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Started from a worker that never started a thread, the monitor leaves the shared descriptor
// table for an empty one of its own (so the server's table keeps one user); it flushes as
// before, and the server's descriptors stay open in the server's table. Started from a process
// that has a thread already, or one under a system-call filter, it shares the table.
TEST_F(FlushTest, AThreadlessWorkersMonitorHasAnEmptyDescriptorTableOfItsOwn) {
  enum Shape { kAlone, kThreadFirst, kFiltered };
  // Each shape gets a fresh child, since a thread once started or a filter once installed cannot
  // be taken back.
  for (Shape shape : {kAlone, kThreadFirst, kFiltered}) {
    SCOPED_TRACE(shape == kAlone         ? "alone"
                 : shape == kThreadFirst ? "a thread before"
                                         : "filtered");
    EXPECT_EQ(runInChild([&] {
                // The thread has already ended when the monitor starts, yet a shared table is
                // still expected: having started one is enough.
                if (shape == kThreadFirst) std::thread([] {}).join();
                if (shape == kFiltered) {
                  ASSERT_TRUE(installAllowingFilter());
                }
                // The flag is inherited through the fork, so a thread started earlier in the test
                // process rules out the two shapes that need a process without one. A skip is no
                // failure: the child ends with status 0 and the loop goes on.
                if (shape != kThreadFirst && __libc_single_threaded == 0) {
                  GTEST_SKIP() << "the test process started a thread before the fork";
                }
                startMonitoredServer(tree);
                // The descriptor to look for in both tables; it is opened before the monitor
                // starts, so a shared table must show it.
                const int server = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(server, 0);
                WorkingResult& slot = slotResult(0);
                countAdd(slot.globalCounters.connections, 3);
                countSet(slot.globalUpdated, 1);
                // A marker beyond the range of real error numbers, so a changed errno cannot go
                // unnoticed. The hook must leave the server's errno as it found it.
                errno = 4321;
                startMonitorFromHook();
                EXPECT_EQ(errno, 4321);
                pid_t monitor = 0;
                ASSERT_TRUE(eventually(
                    [&] {
                      const std::vector<pid_t> ids = monitorThreadIds();
                      monitor = ids.empty() ? 0 : ids.front();
                      return monitor != 0;
                    },
                    10));
                const std::set<int> monitors = taskDescriptors(monitor);
                // Expected 0 for the process without threads and 1 for the other two shapes, where
                // monitor and server share one table.
                EXPECT_EQ(monitors.count(server), shape == kAlone ? 0u : 1u);
                if (shape == kAlone) {
                  EXPECT_TRUE(monitors.empty());
                }
                // Holds for all shapes: the monitor's leaving the table must not close anything in
                // the server's.
                EXPECT_EQ(taskDescriptors(::gettid()).count(server), 1u);
                // The flush needs no descriptor from the server's table, so the 3 connections
                // arrive in each shape.
                EXPECT_TRUE(eventually(
                    [] { return bucketSnapshot().globalCounters.connections == 3; }, 10));
                // A result of 0 shows that the descriptor was still open and the server's to
                // close.
                EXPECT_EQ(::close(server), 0);
              }),
              0);
  }
}

}  // namespace
}  // namespace vostrel
