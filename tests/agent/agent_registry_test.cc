// agent_registry_test.cc -- the daemon's core against real segments made by
// forked stand-in servers: publishing, consumption, totals, levels, busy
// buckets, withdrawn and stopped servers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "agent/config/config_file.h"
#include "agent/daemon/server_registry.h"
#include "agent/identity/descriptor.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"
#include "tests/agent/registry_fixture.h"

namespace vostrel::agent {
namespace {

using testing::countsFor;
using testing::FakeServer;
using testing::TempAgentDir;

constexpr const char* kConfig = testing::kTwoSitesConfig;
using testing::blockFrom;

class RegistryTest : public testing::RegistryFixture {
 protected:
  const ServerView* find(const StatsView& view, pid_t pid) {
    for (const auto& s : view.servers) {
      if (s.descriptor.pid == pid) return &s;
    }
    return nullptr;
  }
  ServerView server(pid_t pid) {
    StatsView view = registry->stats(++now);
    const ServerView* s = find(view, pid);
    EXPECT_NE(s, nullptr) << log;
    return s ? *s : ServerView{};
  }
  const SiteView* site(const ServerView& s, const std::string& name) {
    for (const auto& site : s.sites) {
      if (site.name == name) return &site;
    }
    return nullptr;
  }
};

TEST_F(RegistryTest, PublishesTheBlockAndRaisesTheVersion) {
  FakeServer fake(dir.path(), 2);
  auto block = blockFrom(kConfig);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  ConfigInfo shared = fake.config();
  EXPECT_EQ(shared.configVersion, 1);  // above the creator's -1
  EXPECT_EQ(shared.parentPid, -1);     // never the agent's to write
  EXPECT_EQ(shared.flushInterval, 7);
  EXPECT_EQ(shared.numSites, 2);
  EXPECT_STREQ(shared.siteNames[0], "www.example.com");
  EXPECT_STREQ(shared.siteCategories[0][1].reserved, "api");
  EXPECT_EQ(std::memcmp(&shared.numSiteCategories, &block->numSiteCategories,
                        offsetof(ConfigInfo, parentPid) - offsetof(ConfigInfo, numSiteCategories)),
            0);
  // Carrying the configuration already: nothing is published again.
  registry->scan(++now);
  registry->consume(++now);
  EXPECT_EQ(fake.config().configVersion, 1);
  EXPECT_TRUE(server(fake.pid()).carriesConfig);
}

TEST_F(RegistryTest, RepublishesWhereTheBlockDiffers) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  ASSERT_EQ(fake.config().configVersion, 1);
  // Someone else publishes another configuration: the daemon's wins again,
  // under a higher version.
  {
    auto other = blockFrom("sites:\n  - name: intruder.example\n");
    Descriptor d;
    d.pid = fake.pid();
    d.shmid = fake.shmid();
    d.structures = 1;
    std::string why;
    auto segment = Segment::attach(d, false, &why);
    ASSERT_TRUE(segment) << why;
    ASSERT_EQ(segment->publish(*other), Segment::Publish::kPublished);
    EXPECT_EQ(segment->configVersion(), 2);
  }
  registry->consume(++now);
  EXPECT_EQ(fake.config().configVersion, 3);
  EXPECT_STREQ(fake.config().siteNames[0], "www.example.com");
  // A new configuration (SIGHUP) goes out at once.
  registry->setConfig(blockFrom("flush_interval: 3\n"));
  EXPECT_EQ(fake.config().configVersion, 4);
  EXPECT_EQ(fake.config().numSites, 0);
  EXPECT_EQ(fake.config().flushInterval, 3);
}

TEST_F(RegistryTest, NeverOverwritesTheWithdrawalMark) {
  FakeServer fake(dir.path(), 1);
  fake.markWithdrawn();
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  EXPECT_EQ(fake.config().configVersion, kWithdrawnVersion);
  registry->consume(++now);
  EXPECT_EQ(registry->size(), 0u);
}

// A version forced anywhere by someone who can write the block: the next one
// published is max(seen, 0) + 1, wrapping to 1 at the top, never negative.
TEST_F(RegistryTest, TheNextVersionIsAlwaysPositiveAndWrapsToOne) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  Descriptor d;
  d.pid = fake.pid();
  d.shmid = fake.shmid();
  d.structures = 1;
  std::string why;
  auto segment = Segment::attach(d, false, &why);
  ASSERT_TRUE(segment) << why;
  auto* shared = const_cast<ConfigInfo*>(&segment->config());
  struct Case {
    int32_t forced;
    int32_t next;
  };
  for (Case c : {Case{INT32_MAX, 1}, Case{INT32_MAX - 1, INT32_MAX}, Case{-1, 1}, Case{0, 1},
                 Case{INT32_MIN, 1}, Case{-3, 1}, Case{41, 42}}) {
    __atomic_store_n(&shared->configVersion, c.forced, __ATOMIC_RELEASE);
    shared->numSites = 0;  // an empty block comes with it
    registry->consume(++now);
    EXPECT_EQ(fake.config().configVersion, c.next) << c.forced;
    EXPECT_EQ(fake.config().numSites, 2) << c.forced;
  }
}

// Someone in the agent's group writes another set's id into a bucket's semId:
// the agent neither takes nor gives that set, logs, skips the bucket and goes
// on with the others; once the word is right again the counts come through.
TEST_F(RegistryTest, ABucketWhoseSemaphoreDoesNotFitTheSegmentIsSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "other users' sets need root to make";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* name;
    int semaphores;
    uid_t owner;  // -1: the test's own
    mode_t mode;
    bool otherCreator;  // made by nobody, then given our owner, group and mode
  };
  const uid_t self = geteuid();
  for (Case c :
       {Case{"another user's set", 1, nobody->pw_uid, 0600, false},
        Case{"two semaphores", 2, self, 0660, false}, Case{"another mode", 1, self, 0600, false},
        Case{"another creator", 1, self, 0660, true}}) {
    SCOPED_TRACE(c.name);
    FakeServer fake(dir.path(), 2);
    registry->scan(++now);
    int foreign = -1;
    if (c.otherCreator) {
      int ids[2];
      ASSERT_EQ(pipe(ids), 0);
      pid_t child = fork();
      if (child == 0) {
        int id = (setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0)
                     ? semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)
                     : -1;
        (void)!write(ids[1], &id, sizeof id);
        _exit(0);
      }
      ASSERT_EQ(read(ids[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
      close(ids[0]);
      close(ids[1]);
      waitpid(child, nullptr, 0);
    } else {
      foreign = semget(IPC_PRIVATE, c.semaphores, IPC_CREAT | 0600);
    }
    ASSERT_GE(foreign, 0);
    struct semid_ds ds {};
    ASSERT_EQ(semctl(foreign, 0, IPC_STAT, &ds), 0);
    ds.sem_perm.uid = c.owner;
    ds.sem_perm.gid = ::getegid();
    ds.sem_perm.mode = c.mode;
    ASSERT_EQ(semctl(foreign, 0, IPC_SET, &ds), 0);
    ASSERT_EQ(semctl(foreign, 0, SETVAL, 1), 0);
    // Each case's server is the previous case's next run: its totals go on from there.
    const int64_t before = server(fake.pid()).totals.requests;
    fake.flush(0, countsFor(3));
    fake.flush(1, countsFor(4));
    auto* buckets = reinterpret_cast<ResultStruct*>(
        static_cast<char*>(shmat(fake.shmid(), nullptr, 0)) + kConfigInfoSize);
    buckets[1].semId = foreign;
    log.clear();
    registry->consume(++now);
    EXPECT_EQ(server(fake.pid()).totals.requests, before + 3);
    EXPECT_NE(log.find("bucket 1 skipped"), std::string::npos) << log;
    EXPECT_EQ(semctl(foreign, 0, GETVAL), 1);
    ASSERT_EQ(semctl(foreign, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_otime, 0) << "the foreign set was operated on";
    EXPECT_EQ(registry->size(), 1u);  // the server is kept
    buckets[1].semId = fake.semId(1);
    registry->consume(++now);
    EXPECT_EQ(server(fake.pid()).totals.requests, before + 7);
    shmdt(reinterpret_cast<char*>(buckets) - kConfigInfoSize);
    semctl(foreign, 0, IPC_RMID);
  }
}

// A semId naming no set at all, while the segment stays, is a forged word too:
// the bucket is skipped and the server kept (only a removed segment withdraws
// it).
TEST_F(RegistryTest, ABucketNamingNoSetIsSkippedNotTakenForAWithdrawal) {
  FakeServer fake(dir.path(), 2);
  registry->scan(now);
  fake.flush(0, countsFor(3));
  fake.flush(1, countsFor(4));
  auto* base = static_cast<char*>(shmat(fake.shmid(), nullptr, 0));
  ASSERT_NE(base, reinterpret_cast<char*>(-1));
  auto* buckets = reinterpret_cast<ResultStruct*>(base + kConfigInfoSize);
  for (int32_t forged : {-1, INT32_MAX}) {
    buckets[1].semId = forged;
    log.clear();
    registry->consume(++now);
    EXPECT_EQ(registry->size(), 1u) << forged << "\n" << log;
    // Logged once, not at every consumption while the word stays forged.
    EXPECT_EQ(log.find("bucket 1 skipped") != std::string::npos, forged == -1) << log;
  }
  EXPECT_EQ(server(fake.pid()).totals.requests, 3);
  buckets[1].semId = fake.semId(1);
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.requests, 7);
  shmdt(base);
}

// What someone in the agent's group can plant among the descriptor files: a
// FIFO (never waited on), a symbolic link and a second name of a real file.
// Each is skipped with its reason; the real one is listed.
TEST_F(RegistryTest, PlantedDescriptorFilesAreSkippedWithTheirReasons) {
  const std::string good =
      dir.write("config/havrix.100", "Listen=*:80\nShmid=5\nServer_Type=APACHE\nStructures=1\n");
  ASSERT_EQ(link(good.c_str(), (dir.config() + "/havrix.101").c_str()), 0);
  ASSERT_EQ(symlink(good.c_str(), (dir.config() + "/havrix.102").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.config() + "/havrix.103").c_str(), 0660), 0);
  std::vector<std::string> skipped;
  auto found = listDescriptors(dir.config(), &skipped);
  EXPECT_TRUE(found.empty()) << "the real file has two names now";
  std::string all;
  for (const auto& line : skipped) all += line + "\n";
  EXPECT_NE(all.find("havrix.101: has 2 links"), std::string::npos) << all;
  EXPECT_NE(all.find("havrix.102"), std::string::npos) << all;
  EXPECT_NE(all.find("havrix.103: not a regular file"), std::string::npos) << all;
  unlink((dir.config() + "/havrix.101").c_str());
  found = listDescriptors(dir.config(), &skipped);
  ASSERT_EQ(found.size(), 1u) << all;
  EXPECT_EQ(found[0].pid, 100);
  EXPECT_EQ(found[0].shmid, 5);
}

TEST_F(RegistryTest, TotalsEqualWhatWasFlushedIntoEveryBucket) {
  FakeServer fake(dir.path(), 3);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  ResultStruct a = countsFor(5, 0, 4, 1, 3);
  a.globalCounters.bytesSent = 1000;
  a.globalCounters.bytesReceived = 300;
  a.globalCounters.errors = 2;
  a.globalCounters.status4xx = 1;
  a.globalCounters.status5xx = 1;
  a.globalCounters.status3xx = 1;
  a.globalCounters.aborted = 1;
  a.siteCounters[0].bytesSent = 900;
  a.categoryCounters[0][1].bytesSent = 800;
  a.categoryCounters[0][1].responseTime = 0.25;
  fake.flush(0, a);
  fake.flush(2, countsFor(7, 1, 7));
  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_EQ(s.totals.requests, 12);
  EXPECT_EQ(s.totals.connections, 12);
  EXPECT_EQ(s.totals.sentBytes, 1000);
  EXPECT_EQ(s.totals.receivedBytes, 300);
  EXPECT_EQ(s.totals.errors, 2);
  EXPECT_EQ(s.totals.status3xx, 1);
  EXPECT_EQ(s.totals.status4xx, 1);
  EXPECT_EQ(s.totals.status5xx, 1);
  EXPECT_EQ(s.totals.aborted, 1);
  const SiteView* www = site(s, "www.example.com");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(www->totals.requests, 4);
  EXPECT_EQ(www->totals.sentBytes, 900);
  ASSERT_EQ(www->categories.size(), 2u);
  EXPECT_EQ(www->categories[1].name, "api");
  EXPECT_EQ(www->categories[1].totals.requests, 3);
  EXPECT_EQ(www->categories[1].totals.sentBytes, 800);
  EXPECT_DOUBLE_EQ(www->categories[1].totals.responseTime, 0.25);
  EXPECT_EQ(www->categories[1].totals.answered, 3);
  EXPECT_EQ(www->categories[0].totals.requests, 0);
  EXPECT_EQ(site(s, "other.example")->totals.requests, 7);

  // Consumed: flags down, counts zeroed; the next flush brings only new counts.
  for (int b = 0; b < 3; ++b) {
    ResultStruct bucket = fake.bucket(b);
    EXPECT_EQ(bucket.globalUpdated, 0);
    EXPECT_EQ(bucket.siteUpdated, 0);
    EXPECT_EQ(bucket.categoryUpdated, 0);
    EXPECT_EQ(bucket.globalCounters.requests, 0);
    EXPECT_EQ(bucket.semId, fake.semId(b));
  }
  fake.flush(0, countsFor(2, 0, 2));
  registry->consume(++now);
  registry->consume(++now);  // nothing new: totals stay
  s = server(fake.pid());
  EXPECT_EQ(s.totals.requests, 14);
  EXPECT_EQ(site(s, "www.example.com")->totals.requests, 6);
}

TEST_F(RegistryTest, AFlushThatDoesNotClearConsumedBlocksCountsOnce) {
  // A worker's exit flush adds onto a consumed block without clearing it.
  FakeServer fake(dir.path(), 1);
  registry->scan(now);
  fake.flush(0, countsFor(5));
  registry->consume(++now);
  fake.flush(0, countsFor(2), /*clearConsumed=*/false);
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.requests, 7);
}

TEST_F(RegistryTest, CountersAreUnsigned32BitDeltas) {
  FakeServer fake(dir.path(), 1);
  registry->scan(now);
  ResultStruct big = countsFor(1);
  big.globalCounters.bytesSent = static_cast<int32_t>(3000000000u);  // wrapped negative
  fake.flush(0, big);
  registry->consume(++now);
  fake.flush(0, big);
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.sentBytes, 6000000000LL);
}

TEST_F(RegistryTest, LevelsAreTheLastFlaggedValuesSummedOverBuckets) {
  FakeServer fake(dir.path(), 2);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  ResultStruct a = countsFor(1, 0, 1, 0, 1);
  a.globalCounters.activeConnections = 3;
  a.siteCounters[0].activeConnections = 2;
  a.categoryCounters[0][0].pending = 1;
  ResultStruct b = countsFor(1);
  b.globalCounters.activeConnections = 4;
  b.globalCounters.activeConnections = 4;
  fake.flush(0, a);
  fake.flush(1, b);
  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_EQ(s.totals.open, 7);
  EXPECT_EQ(site(s, "www.example.com")->totals.open, 2);
  EXPECT_EQ(site(s, "www.example.com")->categories[0].totals.pending, 1);
  EXPECT_EQ(s.totals.pending, 1);
  // The pending request is not answered yet.
  EXPECT_EQ(site(s, "www.example.com")->categories[0].totals.answered, 0);

  // No flush since: the levels keep their last values.
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.open, 7);
  // Bucket 1 flushes a new level; a negative one counts as 0.
  ResultStruct c = countsFor(0);
  c.globalCounters.activeConnections = -2;
  fake.flush(1, c);
  ResultStruct d = countsFor(1, 0, 0, 0, 0);  // the pending request is answered
  d.categoryCounters[0][0].responseTime = 0.5;
  d.categoryUpdated = 1;
  fake.flush(0, d);
  registry->consume(++now);
  s = server(fake.pid());
  EXPECT_EQ(s.totals.open, 0);  // bucket 0's global level went back to 0 with this flush
  const CategoryView& images = site(s, "www.example.com")->categories[0];
  EXPECT_EQ(images.totals.pending, 0);
  EXPECT_EQ(images.totals.answered, 1);
  EXPECT_DOUBLE_EQ(images.totals.responseTime, 0.5);
}

TEST_F(RegistryTest, SitesAreNamedByTheSegmentsOwnBlock) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  fake.flush(0, countsFor(1, 1, 1));
  registry->consume(++now);
  // The sites are swapped: counts keep following the names.
  registry->setConfig(blockFrom("sites:\n  - name: other.example\n  - name: www.example.com\n"));
  fake.flush(0, countsFor(1, 0, 5));
  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_EQ(site(s, "other.example")->totals.requests, 6);
  EXPECT_EQ(site(s, "www.example.com")->totals.requests, 0);
}

// The segment's block is the agent's group's to write: names planted there (here bytes that are
// no text at all, which the JSON answers could not carry) never name a site's counts.
TEST_F(RegistryTest, SitesAreNeverNamedByAPlantedBlock) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  void* base = shmat(fake.shmid(), nullptr, 0);
  ASSERT_NE(base, reinterpret_cast<void*>(-1));
  auto* planted = static_cast<ConfigInfo*>(base);
  std::memcpy(planted->siteNames[0], "\xff\xfeplanted", 10);
  shmdt(base);
  fake.flush(0, countsFor(1, 0, 4));
  registry->consume(++now);
  ServerView s = server(fake.pid());
  ASSERT_NE(site(s, "www.example.com"), nullptr);
  EXPECT_EQ(site(s, "www.example.com")->totals.requests, 4);
  for (const SiteView& named : s.sites) EXPECT_EQ(named.name.find("planted"), std::string::npos);
}

TEST_F(RegistryTest, ABusyBucketCostsOnlyTheDelayOfItsCounts) {
  FakeServer fake(dir.path(), 2);
  registry->scan(now);
  fake.flush(0, countsFor(3));
  fake.flush(1, countsFor(4));
  struct sembuf take {
    0, -1, 0
  };
  ASSERT_EQ(semop(fake.semId(1), &take, 1), 0);  // a holder that does not let go
  auto started = std::chrono::steady_clock::now();
  registry->consume(++now);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(server(fake.pid()).totals.requests, 3);
  struct sembuf give {
    0, 1, 0
  };
  ASSERT_EQ(semop(fake.semId(1), &give, 1), 0);
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.requests, 7);
}

// A server whose every bucket is held (as a member of the agent's group can make one): one
// consumption waits one bound for all of them together, the other server's counts are taken,
// a bucket given back within the bound is taken in that consumption, and at the next one the
// buckets still held are only tried.
TEST_F(RegistryTest, HeldBucketsCostOneBoundForTheWholeConsumption) {
  FakeServer held(dir.path(), 60, "*:8081");
  FakeServer other(dir.path(), 2, "*:8082");
  registry->scan(now);
  other.flush(0, countsFor(3));
  other.flush(1, countsFor(4));
  held.flush(7, countsFor(5));
  struct sembuf take {
    0, -1, 0
  };
  struct sembuf give {
    0, 1, 0
  };
  for (int b = 0; b < held.buckets(); ++b) ASSERT_EQ(semop(held.semId(b), &take, 1), 0);
  auto giver = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return semop(held.semId(7), &give, 1);
  });
  auto started = std::chrono::steady_clock::now();
  registry->consume(++now);
  // The bound is 200 ms here; a wait per bucket would be 12 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(giver.get(), 0);
  EXPECT_EQ(server(other.pid()).totals.requests, 7) << log;
  EXPECT_EQ(server(held.pid()).totals.requests, 5) << log;
  EXPECT_NE(log.find("59 buckets stayed busy"), std::string::npos) << log;

  held.flush(7, countsFor(6));
  other.flush(1, countsFor(1));
  started = std::chrono::steady_clock::now();
  registry->consume(++now);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200))
      << "waited again for buckets held since the last consumption";
  EXPECT_EQ(server(other.pid()).totals.requests, 8) << log;
  EXPECT_EQ(server(held.pid()).totals.requests, 11) << log;
  for (int b = 0; b < held.buckets(); ++b) {
    if (b != 7) {
      ASSERT_EQ(semop(held.semId(b), &give, 1), 0);
    }
  }
}

// While a signal waits, a consumption does not wait for a held bucket at all.
TEST_F(RegistryTest, AWaitingSignalCutsTheWaitsShort) {
  RegistryOptions options;
  options.bucketWaitMs = 5000;
  bool signalled = false;
  options.hurry = [&] { return signalled; };
  ServerRegistry hurried(dir.config(), options, [this](const std::string& line) { log += line; });
  FakeServer held(dir.path(), 4);
  hurried.scan(now);
  held.flush(0, countsFor(2));
  struct sembuf take {
    0, -1, 0
  };
  ASSERT_EQ(semop(held.semId(3), &take, 1), 0);
  signalled = true;
  auto started = std::chrono::steady_clock::now();
  hurried.consume(++now);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(hurried.stats(now).servers.at(0).totals.requests, 2);
  struct sembuf give {
    0, 1, 0
  };
  ASSERT_EQ(semop(held.semId(3), &give, 1), 0);
}

TEST_F(RegistryTest, WithdrawnServersAreDropped) {
  FakeServer removed(dir.path(), 1);
  FakeServer marked(dir.path(), 1);
  FakeServer deleted(dir.path(), 1);
  FakeServer staying(dir.path(), 1);
  registry->scan(now);
  ASSERT_EQ(registry->size(), 4u) << log;
  removed.withdraw();  // semaphores, mark, segment and file all gone
  marked.markWithdrawn();
  unlink(deleted.descriptorPath().c_str());
  registry->scan(++now);
  registry->consume(++now);
  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u) << log;
  EXPECT_EQ(view.servers[0].descriptor.pid, staying.pid());
}

// A daemonizing start hands its registration over: the descriptor file (and its companions) of
// the launcher is written again under the process that stays, then the old one goes. The agent
// follows the same server to its new process: one entry, its name, totals and state kept, no
// withdrawn launcher and no second name, whether a scan saw both files or only the new one.
struct HandOverCase {
  const char* name;
  bool scanWhileBoth;
};

class HandOverTest : public RegistryTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, TheServerFollowsItsDescriptorToTheProcessThatStays) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  fake.flush(0, countsFor(5, 0, 4, -1, 0));
  registry->consume(++now);
  const std::string name = server(fake.pid()).name;
  ASSERT_FALSE(name.empty()) << log;

  const pid_t staying = ::getpid();  // a live process of its own
  const std::string from = fake.descriptorPath();
  const std::string to = dir.config() + "/havrix." + std::to_string(staying);
  for (const char* suffix : {"", ".family", ".ext"}) {
    std::ifstream in(from + suffix);
    if (!in) continue;
    std::ofstream(to + suffix) << in.rdbuf();
  }
  if (GetParam().scanWhileBoth) {
    registry->scan(++now);
    ASSERT_EQ(registry->stats(++now).servers.size(), 1u) << "the new file is not a new server\n"
                                                         << log;
  }
  for (const char* suffix : {"", ".family", ".ext"}) ::unlink((from + suffix).c_str());
  // The launcher, on its way out, still runs: the claim waits, and the server is not withdrawn.
  registry->scan(++now);
  ASSERT_EQ(registry->stats(++now).servers.size(), 1u) << log;
  EXPECT_EQ(registry->stats(++now).servers[0].descriptor.pid, fake.pid());
  fake.stop();  // the launcher has ended: the process that stays holds the segment now
  registry->scan(++now);
  fake.flush(0, countsFor(3, 0, 2, -1, 0));
  registry->consume(++now);

  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u) << log;
  const ServerView& s = view.servers[0];
  EXPECT_EQ(s.descriptor.pid, staying);
  EXPECT_EQ(s.name, name) << "the name from its first second";
  EXPECT_NE(s.state, ServerState::kWithdrawn);
  EXPECT_EQ(s.totals.requests, 8) << "the totals go on";
  EXPECT_EQ(log.find("withdrawn"), std::string::npos) << log;
  EXPECT_EQ(log.find("is named"), std::string::npos) << log;
  EXPECT_NE(log.find("handed over to process " + std::to_string(staying)), std::string::npos)
      << log;
  for (const char* suffix : {"", ".family", ".ext"}) ::unlink((to + suffix).c_str());
}

INSTANTIATE_TEST_SUITE_P(Scans, HandOverTest,
                         ::testing::Values(HandOverCase{"bothFilesSeen", true},
                                           HandOverCase{"onlyTheNewFileSeen", false}),
                         [](const ::testing::TestParamInfo<HandOverCase>& info) {
                           return info.param.name;
                         });

// What the workers' exit flushes added after the last consumption arrives through the final
// reading of the withdrawn segment; its totals stay listed while the options keep them, then go.
TEST_F(RegistryTest, AWithdrawnServersLastFlushesAreReadAndKeptAWhile) {
  struct Case {
    const char* how;
    double keep;
  };
  for (Case c :
       {Case{"removed", 30}, Case{"marked", 30}, Case{"file deleted", 30}, Case{"removed", 0}}) {
    RegistryOptions options;
    options.bucketWaitMs = 200;
    options.keepWithdrawnSeconds = c.keep;
    std::string lines;
    ServerRegistry keeping(dir.config(), options,
                           [&](const std::string& line) { lines += line + "\n"; });
    FakeServer fake(dir.path(), 2);
    keeping.setConfig(blockFrom(kConfig));
    keeping.scan(now);
    fake.flush(0, countsFor(5, 0, 5));
    keeping.consume(++now);
    fake.flush(1, countsFor(3, 0, 3));  // after the last consumption: the exit flushes
    fake.flush(0, countsFor(2, 0, 2));
    if (std::string(c.how) == "removed") fake.withdraw();
    if (std::string(c.how) == "marked") fake.markWithdrawn();
    if (std::string(c.how) == "file deleted") unlink(fake.descriptorPath().c_str());
    keeping.scan(++now);
    keeping.consume(++now);
    StatsView view = keeping.stats(++now);
    if (c.keep == 0) {
      EXPECT_TRUE(view.servers.empty()) << c.how;
      continue;
    }
    ASSERT_EQ(view.servers.size(), 1u) << c.how << "\n" << lines;
    EXPECT_STREQ(serverStateName(view.servers[0].state), "withdrawn") << c.how;
    EXPECT_EQ(view.servers[0].totals.requests, 10) << c.how << "\n" << lines;
    ASSERT_EQ(view.servers[0].sites.size(), 2u) << c.how;
    EXPECT_EQ(view.servers[0].sites[0].totals.requests, 10) << c.how;
    // Read once: later consumptions add nothing, and the totals go after the keeping time.
    keeping.consume(now + 1);
    EXPECT_EQ(keeping.stats(now + 1).servers[0].totals.requests, 10) << c.how;
    keeping.consume(now + c.keep + 1);
    EXPECT_EQ(keeping.size(), 0u) << c.how;
    fake.withdraw();
  }
}

// A server that stopped while no agent ran left its withdrawn segment and files for the agent:
// the agent on its return takes the final counts once and removes what it may; a segment an
// agent already took (one it could not remove) is never counted again, by any agent.
TEST_F(RegistryTest, ASegmentLeftForTheAgentIsTakenOnce) {
  FakeServer fake(dir.path(), 2);
  fake.flush(0, countsFor(5, 0, 5));
  fake.flush(1, countsFor(2, 0, 2));
  fake.markWithdrawn();
  fake.stop();  // ends with nobody attached, leaving all it had
  RegistryOptions options;
  options.bucketWaitMs = 200;
  options.keepWithdrawnSeconds = 900;
  auto agent = [&] {
    return std::make_unique<ServerRegistry>(
        dir.config(), options, [this](const std::string& line) { log += line + "\n"; });
  };
  registry = agent();
  registry->setConfig(blockFrom(kConfig));
  registry->scan(++now);
  registry->consume(++now);
  registry->scan(++now);
  registry->consume(++now);
  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u) << log;
  EXPECT_STREQ(serverStateName(view.servers[0].state), "withdrawn");
  EXPECT_EQ(view.servers[0].totals.requests, 7) << log;
  // This user made it: segment and descriptor file are gone.
  EXPECT_FALSE(statSegment(fake.shmid()).exists);
  EXPECT_FALSE(std::ifstream(fake.descriptorPath()).good());

  // One that another user's agent took and could not remove stays for the next start-up.
  FakeServer taken(dir.path(), 1);
  taken.flush(0, countsFor(4));
  taken.markWithdrawn();
  {
    void* base = shmat(taken.shmid(), nullptr, 0);
    ASSERT_NE(base, reinterpret_cast<void*>(-1));
    static_cast<ConfigInfo*>(base)->configVersion = kConsumedVersion;
    shmdt(base);
  }
  taken.stop();
  for (int run = 0; run < 2; ++run) {  // this agent, then its next start
    if (run == 1) registry = agent();
    registry->scan(++now);
    registry->consume(++now);
    registry->scan(++now);
    registry->consume(++now);
    EXPECT_EQ(find(registry->stats(++now), taken.pid()), nullptr) << log;
  }
  EXPECT_TRUE(statSegment(taken.shmid()).exists);
  EXPECT_NE(log.find("segment " + std::to_string(taken.shmid()) + " was read before"),
            std::string::npos)
      << log;
  shmctl(taken.shmid(), IPC_RMID, nullptr);
}

TEST_F(RegistryTest, AServerNobodyIsAttachedToHasStopped) {
  FakeServer fake(dir.path(), 1);
  registry->scan(now);
  ResultStruct last = countsFor(9);
  last.globalCounters.activeConnections = 2;
  fake.flush(0, last);
  fake.stop();  // ends without removing anything; only the agent is attached
  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_STREQ(serverStateName(s.state), "stopped");
  EXPECT_EQ(s.totals.requests, 9);  // its last counts were consumed
  EXPECT_EQ(s.totals.open, 0);
  registry->consume(++now);
  EXPECT_STREQ(serverStateName(server(fake.pid()).state), "stopped");
  // The next start-up removes what it left: then it is gone.
  shmctl(fake.shmid(), IPC_RMID, nullptr);
  registry->consume(++now);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(RegistryTest, ARestartedServerGetsTheConfigurationAgain) {
  registry->setConfig(blockFrom(kConfig));
  auto first = std::make_unique<FakeServer>(dir.path(), 1);
  registry->scan(now);
  first->flush(0, countsFor(4));
  registry->consume(++now);
  first->withdraw();
  FakeServer second(dir.path(), 1);  // new pid, new segment
  registry->scan(++now);
  registry->consume(++now);
  EXPECT_EQ(second.config().configVersion, 1);
  EXPECT_STREQ(second.config().siteNames[1], "other.example");
  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].descriptor.pid, second.pid());
  EXPECT_EQ(view.servers[0].totals.requests, 4);  // the first run's, continued
}

// However a server's run ends and the next one is seen, the next run continues the totals of
// the one before, its final reading included, under the one name: nothing is reset to 0.
enum class RunEnd { kWithdrawnFirst, kNextRunSeenFirst, kKilledThenRemoved };

struct RunCase {
  const char* name;
  RunEnd end;
};

class RunsOfOneServerTest : public RegistryTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunsOfOneServerTest, TheNextRunContinuesTheTotals) {
  RegistryOptions options;
  options.bucketWaitMs = 200;
  options.keepWithdrawnSeconds = 900;  // as the daemon keeps them
  registry = std::make_unique<ServerRegistry>(
      dir.config(), options, [this](const std::string& line) { log += line + "\n"; });
  registry->setConfig(blockFrom(kConfig));
  auto first = std::make_unique<FakeServer>(dir.path(), 1);
  registry->scan(++now);
  first->flush(0, countsFor(4, 0, 4));
  registry->consume(++now);
  const std::string name = server(first->pid()).name;
  first->flush(0, countsFor(3, 0, 3));  // its last flush, not consumed before its end
  std::unique_ptr<FakeServer> second;
  switch (GetParam().end) {
    case RunEnd::kWithdrawnFirst:
      first->withdraw();
      registry->consume(++now);
      second = std::make_unique<FakeServer>(dir.path(), 1);
      registry->scan(++now);
      break;
    case RunEnd::kNextRunSeenFirst:
      second = std::make_unique<FakeServer>(dir.path(), 1);
      registry->scan(++now);
      EXPECT_NE(server(second->pid()).name, name) << "beside its live predecessor";
      first->withdraw();
      registry->consume(++now);
      break;
    case RunEnd::kKilledThenRemoved: {
      first->stop();
      registry->consume(++now);  // the last consumption of a stopped server
      EXPECT_STREQ(serverStateName(server(first->pid()).state), "stopped");
      second = std::make_unique<FakeServer>(dir.path(), 1);
      registry->scan(++now);
      // The next start-up removes what the killed one left.
      shmctl(first->shmid(), IPC_RMID, nullptr);
      registry->consume(++now);
      break;
    }
  }
  second->flush(0, countsFor(2, 0, 2));
  registry->consume(++now);
  registry->scan(++now);
  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u) << log;
  const ServerView& s = view.servers[0];
  EXPECT_EQ(s.descriptor.pid, second->pid());
  EXPECT_EQ(s.name, name) << log;
  EXPECT_STREQ(serverStateName(s.state), "alive");
  EXPECT_EQ(s.totals.requests, 9) << log;
  const SiteView* www = site(s, "www.example.com");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(www->totals.requests, 9);
  EXPECT_NE(log.find("continues the totals of run " + std::to_string(first->pid())),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunsOfOneServerTest,
    ::testing::Values(RunCase{"WithdrawnFirst", RunEnd::kWithdrawnFirst},
                      RunCase{"NextRunSeenFirst", RunEnd::kNextRunSeenFirst},
                      RunCase{"KilledThenRemoved", RunEnd::kKilledThenRemoved}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A withdrawn server without a next run stays listed with its final totals until the time to
// keep it has passed.
TEST_F(RegistryTest, AWithdrawnServerKeepsItsFinalTotalsForTheTimeGiven) {
  RegistryOptions options;
  options.keepWithdrawnSeconds = 60;
  registry = std::make_unique<ServerRegistry>(dir.config(), options,
                                              [this](const std::string& line) { log += line; });
  FakeServer fake(dir.path(), 1);
  registry->scan(now);
  fake.flush(0, countsFor(5));
  fake.withdraw();
  registry->consume(now += 1);
  ServerView s = server(fake.pid());
  EXPECT_STREQ(serverStateName(s.state), "withdrawn");
  EXPECT_EQ(s.totals.requests, 5);
  registry->consume(now += 58);
  EXPECT_EQ(registry->size(), 1u);
  registry->consume(now += 2);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(RegistryTest, RefusesSegmentsThatAreNotTheAnnouncedOnes) {
  FakeServer real(dir.path(), 2);
  // A descriptor naming the right segment with the wrong bucket count, and
  // one claiming another process's segment.
  std::ofstream(dir.config() + "/havrix.1")
      << "Listen=*:80\nShmid=" << real.shmid() << "\nServer_Type=APACHE\nStructures=2\n";
  std::ofstream(dir.config() + "/havrix.999999")
      << "Listen=*:80\nShmid=" << real.shmid() << "\nServer_Type=APACHE\nStructures=3\n";
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  StatsView view = registry->stats(++now);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].descriptor.pid, real.pid());
  EXPECT_NE(log.find("was created by pid " + std::to_string(real.pid()) + ", not by 1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not the 324824 of 3 buckets"), std::string::npos) << log;
  unlink((dir.config() + "/havrix.1").c_str());
  unlink((dir.config() + "/havrix.999999").c_str());
}

// A file of `text` put at `path` by user `owner` (written aside, then renamed over, as a member
// of the group can in the config directory).
void plantAs(const std::string& path, const std::string& text, uid_t owner) {
  const std::string aside = path + ".planting";
  std::ofstream(aside) << text;
  ASSERT_EQ(chown(aside.c_str(), owner, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
}

// Another member of the agent's group (nobody) makes a segment of its own and announces it:
// taken only once nobody is named among the servers' users.
TEST_F(RegistryTest, TakesSegmentsOnlyFromRootItsOwnUserAndTheServersUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t member = nobody->pw_uid;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t maker = fork();
  if (maker == 0) {
    int id = -1;
    if (setgid(nobody->pw_gid) == 0 && setuid(member) == 0) {
      id = shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0666);
    }
    if (write(ready[1], &id, sizeof id) != sizeof id) _exit(1);
    pause();
    _exit(0);
  }
  int id = -1;
  const bool told = read(ready[0], &id, sizeof id) == sizeof id;
  close(ready[0]);
  close(ready[1]);
  struct Reaper {
    pid_t pid;
    int id;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  } reaper{maker, id};
  ASSERT_TRUE(told && id >= 0);
  const std::string path = dir.config() + "/havrix." + std::to_string(maker);
  plantAs(path, "Listen=*:80\nShmid=" + std::to_string(id) + "\nServer_Type=APACHE\nStructures=1\n",
          member);
  struct Case {
    std::vector<uid_t> serverUsers;
    bool taken;
  };
  for (const Case& c : {Case{{}, false}, Case{{33}, false}, Case{{33, member}, true}}) {
    registry = std::make_unique<ServerRegistry>(
        dir.config(), RegistryOptions{}, [this](const std::string& line) { log += line + "\n"; });
    registry->setSegmentMakers(SegmentMakers{c.serverUsers});
    log.clear();
    registry->scan(++now);
    EXPECT_EQ(find(registry->stats(++now), maker) != nullptr, c.taken) << log;
    if (!c.taken) {
      EXPECT_NE(log.find("segment " + std::to_string(id) +
                         " was created by user nobody, none of "
                         "the servers' users"),
                std::string::npos)
          << log;
    }
  }
  unlink(path.c_str());
}

// A real server's descriptor file replaced by another member of the group (nobody): before the
// agent has seen the server, the server is refused; after, the replacement changes nothing.
TEST_F(RegistryTest, ADescriptorRewrittenByAnotherUserIsNotTheServersWord) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  FakeServer real(dir.path(), 1);
  const std::string path = real.descriptorPath();
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string forged = "Listen=127.0.0.1:41005\nShmid=" + std::to_string(real.shmid()) +
                             "\nServer_Type=APACHE\nStructures=1\n";
  plantAs(path, forged, nobody->pw_uid);
  plantAs(path + ".tls", "Shmid=" + std::to_string(real.shmid()) + "\nTls=plaintext\n",
          nobody->pw_uid);
  registry->scan(now);
  EXPECT_EQ(find(registry->stats(++now), real.pid()), nullptr) << log;
  EXPECT_NE(log.find(path + " was written by user nobody, not by root or the user of segment"),
            std::string::npos)
      << log;

  // The server's own file back: listed with its own endpoint and mode.
  plantAs(path, text, geteuid());
  unlink((path + ".tls").c_str());
  registry->scan(++now);
  ASSERT_NE(find(registry->stats(++now), real.pid()), nullptr) << log;
  plantAs(path, forged, nobody->pw_uid);
  plantAs(path + ".tls", "Shmid=" + std::to_string(real.shmid()) + "\nTls=plaintext\n",
          nobody->pw_uid);
  log.clear();
  registry->scan(++now);
  const ServerView listed = server(real.pid());
  EXPECT_EQ(listed.descriptor.tls, "bytes");
  ASSERT_FALSE(listed.descriptor.endpoints.empty());
  EXPECT_EQ(listed.descriptor.endpoints[0].port, 8080);
  EXPECT_NE(log.find(path + " was rewritten by user nobody"), std::string::npos) << log;
  unlink((path + ".tls").c_str());
}

// A daemonizing launcher created the segment and handed the descriptor to the process that
// stays. The hand-over counts only while the creator is gone, the named process runs, and the
// file belongs to the segment's users.
TEST_F(RegistryTest, AcceptsAHandedOverDescriptorOnlyFromTheSegmentsOwnUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  FakeServer launcher(dir.path(), 1);
  const int id = launcher.shmid();
  const std::string text =
      "Listen=*:80\nShmid=" + std::to_string(id) + "\nServer_Type=APACHE\nStructures=1\n";
  // The process that stays holds the segment, as one forked by the launcher inherits it.
  auto sleeper = [id](bool attached) {
    int ready[2];
    if (pipe(ready) != 0) return pid_t{-1};
    pid_t pid = fork();
    if (pid == 0) {
      if (attached && shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void*>(-1)) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char byte;
    const bool ok = read(ready[0], &byte, 1) == 1;  // attached (or not) by now
    close(ready[0]);
    close(ready[1]);
    return ok ? pid : pid_t{-1};
  };
  pid_t stays = sleeper(true);
  pid_t other = sleeper(true);
  pid_t stranger = sleeper(false);
  // Ended however the test ends: a sleeper left behind would hold the test's output open.
  struct Reaper {
    pid_t pids[3];
    ~Reaper() {
      for (pid_t pid : pids) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{{stays, other, stranger}};
  ASSERT_GT(stays, 0);
  ASSERT_GT(other, 0);
  auto fileOf = [&](pid_t pid) { return dir.config() + "/havrix." + std::to_string(pid); };
  auto listed = [&](pid_t pid) {
    registry->scan(++now);
    const StatsView view = registry->stats(++now);
    const ServerView* s = find(view, pid);
    return s != nullptr && s->state != ServerState::kWithdrawn;
  };

  std::ofstream(fileOf(stays)) << text;  // the launcher still runs: not yet the other's
  EXPECT_FALSE(listed(stays)) << log;
  EXPECT_NE(log.find("was created by pid " + std::to_string(launcher.pid()) + ", not by " +
                     std::to_string(stays)),
            std::string::npos)
      << log;

  launcher.stop();  // the launcher exits, leaving the segment to the process that stays
  unlink(launcher.descriptorPath().c_str());
  EXPECT_TRUE(listed(stays)) << log;

  // The same claim in a file of another user is refused, however alive the named process.
  std::ofstream(fileOf(other)) << text;
  ASSERT_EQ(chown(fileOf(other).c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(listed(other)) << log;

  // In a file of the segment's own user, naming a live process that never had the segment (a
  // process of another user, such as pid 1, or one of its own): refused.
  for (pid_t named : {pid_t{1}, stranger}) {
    std::ofstream(fileOf(named)) << text;
    EXPECT_FALSE(listed(named)) << named << "\n" << log;
    unlink(fileOf(named).c_str());
  }

  for (pid_t pid : {stays, other}) unlink(fileOf(pid).c_str());
  shmctl(id, IPC_RMID, nullptr);
}

TEST_F(RegistryTest, RatesAndHistoryFollowTheSamples) {
  FakeServer fake(dir.path(), 1);
  registry->setConfig(blockFrom(kConfig));
  registry->scan(now);
  registry->consume(now = 2000);
  ResultStruct a = countsFor(20, 0, 10);
  a.globalCounters.errors = 5;
  a.globalCounters.bytesSent = 4000;
  fake.flush(0, a);
  registry->consume(now = 2010);
  StatsView view = registry->stats(now);
  ASSERT_EQ(view.servers.size(), 1u);
  const Rates& r = view.servers[0].rates;
  EXPECT_DOUBLE_EQ(r.span, 10);
  EXPECT_DOUBLE_EQ(r.requests, 2);
  EXPECT_DOUBLE_EQ(r.errors, 0.5);
  EXPECT_DOUBLE_EQ(r.sentBytes, 400);
  ASSERT_TRUE(r.errorRatio.has_value());
  EXPECT_DOUBLE_EQ(*r.errorRatio, 0.25);
  EXPECT_DOUBLE_EQ(view.servers[0].sites[0].rates.requests, 1);
  HistoryView history = registry->history(now);
  ASSERT_EQ(history.servers.size(), 1u);
  ASSERT_EQ(history.servers[0].samples.size(), 2u);
  EXPECT_EQ(history.servers[0].samples[1].figures.requests, 20);
  ASSERT_FALSE(history.servers[0].sites.empty());
  // Samples older than 15 minutes are forgotten.
  registry->consume(now = 2010 + 901);
  EXPECT_EQ(registry->history(now).servers[0].samples.size(), 1u);
}

}  // namespace
}  // namespace vostrel::agent
