// traffic_server.cc -- a test process that plays a measured server for the
// dashboard's browser test: it creates and registers a segment with the
// servers' own code, and every period adds one fixed round of traffic into
// its buckets under their semaphores, with the flush arithmetic the servers
// use. The round is known (kRounds below), so the figures the agent reports
// can be checked against it.
//
// Usage: dashboard_traffic_server PERIOD_MS ROUNDS END
//   ROUNDS  rounds to add, 0 for no limit
//   END     "withdraw": after the last round stay attached until SIGTERM, then
//           mark the segment -2 and remove it and the descriptor file, as a
//           server's parent does at exit;
//           "leave": exit at once after the last round, leaving the segment
//           behind as a server killed hard would (the agent sees it stopped)
// Prints "shmid=<id> semids=<a>,<b>" once the descriptor file is written.
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/counting/bucket_lock.h"
#include "common/counting/flush.h"
#include "common/discovery/endpoints.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"
#include "common/segment/registration.h"
#include "common/segment/segment_create.h"

namespace vostrel {
namespace {

constexpr int kBuckets = 2;

// One round of a site's traffic (levels are what the round leaves open).
struct SiteRound {
  const char* site;
  int32_t connections, requests, bytesReceived, bytesSent, errors, status3xx, status4xx, status5xx,
      open;
};
struct CategoryRound {
  const char* site;
  const char* category;
  int32_t requests, bytesSent, errors, pending;
  double responseTime;  // summed over the answered requests
};

// Keep in step with tests/dashboard/traffic.mjs.
constexpr SiteRound kSites[] = {
    {"www.alpha.test", 3, 6, 1800, 60000, 1, 1, 1, 0, 2},
    {"beta.test", 2, 3, 900, 9000, 1, 0, 0, 1, 1},
};
constexpr CategoryRound kCategories[] = {
    {"www.alpha.test", "images", 4, 40000, 1, 1, 0.04},
    {"www.alpha.test", "checkout", 2, 20000, 0, 0, 0.3},
    {"beta.test", "docs", 3, 9000, 1, 0, 0.01},
};
// The whole server: both sites and one request that matched no site.
constexpr SiteRound kGlobal = {"", 6, 10, 3000, 70000, 2, 1, 1, 1, 4};

volatile sig_atomic_t terminated = 0;
void onTerm(int) { terminated = 1; }

void addRound(CounterBlock& block, const SiteRound& round) {
  block.connections += round.connections;
  block.requests += round.requests;
  block.bytesReceived += round.bytesReceived;
  block.bytesSent += round.bytesSent;
  block.errors += round.errors;
  block.status3xx += round.status3xx;
  block.status4xx += round.status4xx;
  block.status5xx += round.status5xx;
}

int siteIndex(const ConfigInfo& config, std::string_view name) {
  for (int s = 0; s < config.numSites && s < kMaxSites; ++s) {
    if (name == config.siteNames[s]) return s;
  }
  return -1;
}

int categoryIndex(const ConfigInfo& config, int s, std::string_view name) {
  for (int c = 0; c < config.numSiteCategories[s] && c < kMaxCategories; ++c) {
    if (name == config.siteCategories[s][c].reserved) return c;
  }
  return -1;
}

// One round as the hooks would have counted it into a working record.
void countRound(WorkingResult& slot, const ConfigInfo& config) {
  addRound(slot.globalCounters, kGlobal);
  slot.globalUpdated = 1;
  for (const SiteRound& round : kSites) {
    int s = siteIndex(config, round.site);
    if (s < 0) continue;
    addRound(slot.siteCounters[s], round);
    slot.siteUpdated = 1;
  }
  for (const CategoryRound& round : kCategories) {
    int s = siteIndex(config, round.site);
    int c = s < 0 ? -1 : categoryIndex(config, s, round.category);
    if (c < 0) continue;
    WorkingCategoryBlock& block = slot.categoryCounters[s][c];
    block.requests += round.requests;
    block.bytesSent += round.bytesSent;
    block.errors += round.errors;
    block.pending = round.pending;
    block.responseTime += round.responseTime;
    slot.categoryUpdated = 1;
  }
}

// The levels a threaded server's monitor adds with each flush.
void addLevels(ResultStruct& bucket, const ConfigInfo& config) {
  bucket.globalCounters.activeConnections += kGlobal.open;
  for (const SiteRound& round : kSites) {
    int s = siteIndex(config, round.site);
    if (s >= 0) bucket.siteCounters[s].activeConnections += round.open;
  }
}

void sleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

int run(int periodMs, long rounds, bool withdraw) {
  // The endpoint table the descriptor file's Listen line is written from.
  numHttpPort = 1;
  httpPort[0] = 8080;
  std::snprintf(ipAddressName[0], sizeof ipAddressName[0], "127.0.0.1");

  int32_t shmid = createSegmentObject(kBuckets);
  if (shmid < 0) {
    std::perror("shmget");
    return 1;
  }
  auto* base = static_cast<char*>(shmat(shmid, nullptr, 0));
  if (base == reinterpret_cast<char*>(-1)) {
    std::perror("shmat");
    return 1;
  }
  auto* shared = reinterpret_cast<ConfigInfo*>(base);
  auto* buckets = reinterpret_cast<ResultStruct*>(base + sizeof(ConfigInfo));
  shared->configVersion = -1;
  shared->flushInterval = 60;
  shared->parentPid = -1;
  int32_t semIds[kBuckets] = {};
  for (int b = 0; b < kBuckets; ++b) {
    if (createBucketSemaphore(&semIds[b]) != SemaphoreResult::kCreated) {
      std::perror("semget");
      return 1;
    }
    buckets[b].semId = semIds[b];
  }
  char descriptor[kRegistrationPathSize];
  if (!descriptorPathFor(static_cast<int32_t>(getpid()), descriptor, sizeof descriptor) ||
      !writeDescriptorFile(descriptor, shmid, serverTypeName(ServerModel::kThreadedWorkers),
                           kBuckets)) {
    std::fprintf(stderr, "cannot write the descriptor file\n");
    return 1;
  }
  std::printf("shmid=%d semids=%d,%d\n", shmid, semIds[0], semIds[1]);
  std::fflush(stdout);

  static ConfigInfo config;  // the process's copy, zero at first as in a server
  static WorkingResult slot;
  signal(SIGTERM, onTerm);
  for (long round = 0; !terminated; ++round) {
    if (rounds == 0 || round < rounds) {
      ResultStruct& bucket = buckets[round % kBuckets];
      if (bucketTake(bucket.semId, BucketWait::kBounded) == 0) {
        if (__atomic_load_n(&shared->configVersion, __ATOMIC_ACQUIRE) > config.configVersion) {
          std::memcpy(&config, shared, sizeof config);
        }
        countRound(slot, config);
        addSlotIntoBucket(slot, bucket, config);
        addLevels(bucket, config);
        bucketGive(bucket.semId);
      }
    } else if (!withdraw) {
      shmdt(base);
      return 0;  // gone without cleaning up
    }
    sleepMs(periodMs);
  }
  __atomic_store_n(&shared->configVersion, -2, __ATOMIC_RELEASE);
  unlink(descriptor);
  for (int32_t semId : semIds) semctl(semId, 0, IPC_RMID);
  shmdt(base);
  shmctl(shmid, IPC_RMID, nullptr);
  return 0;
}

}  // namespace
}  // namespace vostrel

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "withdraw") != 0 && std::strcmp(argv[3], "leave") != 0)) {
    std::fprintf(stderr, "usage: %s PERIOD_MS ROUNDS END (withdraw|leave)\n", argv[0]);
    return 2;
  }
  return vostrel::run(std::atoi(argv[1]), std::atol(argv[2]),
                      std::strcmp(argv[3], "withdraw") == 0);
}
