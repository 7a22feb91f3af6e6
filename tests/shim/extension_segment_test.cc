// extension_segment_test.cc -- the extension segment of a real server: our test server with a
// shim library preloaded makes it beside the result segment, names it in the descriptor's ".ext"
// companion, fills it from real loopback traffic (status classes, response-time histograms,
// requests in flight) and removes it with the result segment when it stops.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "common/layout/extension.h"
#include "common/layout/records.h"
#include "tests/common/config_builder.h"
#include "tests/shim/preloaded_server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"

namespace vostrel::testing {

// Starts one preloaded server per parameter set, attaches its extension segment and compares what
// the workers add up there with a known list of requests. findCompanion turns the server root into
// the segment ids, summed folds the buckets into one block through a picker such as alphaOf, and
// removed and fileExists judge the clean-up. Order matters: the configuration is published and
// warm-up requests are answered before the baselines are taken, because the site's counts are
// differences from them. The attachment is kept past server.stop(), so the levels can be read once
// more after the exit.
void PrintTo(const ServerVariant& variant, std::ostream* out) { *out << variant.name; }

namespace {

using std::chrono::seconds;

// The ".ext" companion in the server's agent directory: its path and the ids it names.
struct Companion {
  std::string path;
  // -1 means the line was not found. System V ids start at 0, so the test accepts 0 as a real id.
  int shmid = -1;
  int extension = -1;
};

// A missing directory or companion gives an empty path and ids of -1, which the caller asserts on.
// If several names matched, the last one listed would supply the path.
Companion findCompanion(const std::string& root) {
  Companion found;
  const std::string directory = root + "/agent/config";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    // rfind from position 0 tests the prefix alone. It runs first and guarantees at least 7
    // characters, so size() - 4 cannot wrap below zero.
    if (name.rfind("havrix.", 0) != 0 || name.size() < 4 ||
        name.substr(name.size() - 4) != ".ext") {
      continue;
    }
    found.path = directory + "/" + name;
    std::ifstream file(found.path);
    std::string line;
    while (std::getline(file, line)) {
      // The offset is the length of the key: "Shmid=42" without its first 6 characters leaves
      // "42". stoi throws when no number follows, which fails the test.
      if (line.rfind("Shmid=", 0) == 0) found.shmid = std::stoi(line.substr(6));
      if (line.rfind("Extension=", 0) == 0) found.extension = std::stoi(line.substr(10));
    }
  }
  closedir(listing);
  return found;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A segment removed while this test stays attached is marked for destruction, or gone.
bool removed(int id) {
  struct shmid_ds status {};
  // EINVAL means the id names no segment any more and EIDRM that it was removed. Another error,
  // such as EACCES, does not count as removal.
  if (shmctl(id, IPC_STAT, &status) != 0) return errno == EINVAL || errno == EIDRM;
  // Linux keeps a removed segment while someone is attached and sets SHM_DEST in its mode, so
  // IPC_STAT still succeeds for the extension the test holds.
  return (status.shm_perm.mode & SHM_DEST) != 0;
}

// Every bucket's block at one level added up, as the agent sums them.
ExtensionBlock summed(const ExtensionHeader* header,
                      const ExtensionBlock& (*pick)(const ExtensionBucket&)) {
  ExtensionBlock sum{};
  // The buckets are read one after another without a lock, so with a running server the sum is not
  // a snapshot of one instant. The test therefore polls until the figures settle.
  for (int b = 0; b < header->buckets; ++b) {
    const ExtensionBlock& block = pick(*extensionBucket(header, b));
    for (int k = 0; k < kStatusClasses; ++k) sum.responses[k] += block.responses[k];
    // The bound is inclusive: counts is indexed up to kHistogramBuckets itself, and stopping one
    // short would drop the times in the last entry.
    for (std::size_t i = 0; i <= kHistogramBuckets; ++i) {
      sum.duration.counts[i] += block.duration.counts[i];
    }
    sum.duration.sumNanos += block.duration.sumNanos;
    sum.inFlight += block.inFlight;
  }
  return sum;
}

const ExtensionBlock& globalOf(const ExtensionBucket& bucket) { return bucket.global; }
const ExtensionBlock& alphaOf(const ExtensionBucket& bucket) { return bucket.sites[0]; }
const ExtensionBlock& statusCategoryOf(const ExtensionBucket& bucket) {
  return bucket.categories[0][0];
}

// The total over the histogram serves as the number of timed answers, which the test compares with
// the number of requests sent.
uint64_t histogramCount(const ExtensionBlock& block) {
  uint64_t count = 0;
  for (uint64_t n : block.duration.counts) count += n;
  return count;
}

// site 0 "alpha": category 0 "/status/*"; nothing else.
ConfigInfo& alphaConfig() {
  // Built on first use and shared by the parameter sets. release() takes it out of its smart
  // pointer, so it lives until the process ends.
  static ConfigInfo* config = [] {
    auto built = emptyConfig();
    int alpha = addSite(*built, "alpha");
    addCategory(*built, alpha, {"/status/*"});
    built->flushInterval = 1;
    return built.release();
  }();
  return *config;
}

class ExtensionSegmentTest : public ::testing::TestWithParam<ServerVariant> {};

TEST_P(ExtensionSegmentTest, MadeNamedFilledFromTrafficAndRemovedAtStop) {
  // The destructor stops the process and deletes the root, also when an ASSERT leaves the test
  // early.
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  const int resultId = shmidFromRegistration(server.root());
  ASSERT_GE(resultId, 0);

  const Companion companion = findCompanion(server.root());
  ASSERT_FALSE(companion.path.empty()) << "no .ext companion beside the descriptor";
  EXPECT_EQ(companion.shmid, resultId);
  ASSERT_GE(companion.extension, 0);
  struct shmid_ds result {};
  struct shmid_ds extension {};
  ASSERT_EQ(shmctl(resultId, IPC_STAT, &result), 0);
  ASSERT_EQ(shmctl(companion.extension, IPC_STAT, &extension), 0);
  const int buckets = server.segment().buckets();
  // shm_segsz is the size asked for at creation, not rounded up to whole pages, so an exact
  // comparison works.
  EXPECT_EQ(extension.shm_segsz, extensionSize(buckets));
  // The mask keeps the permission bits alone; Linux stores flags such as SHM_DEST in the same
  // word.
  EXPECT_EQ(extension.shm_perm.mode & 0777, result.shm_perm.mode & 0777);
  EXPECT_EQ(extension.shm_perm.mode & 0777, 0660U);
  EXPECT_EQ(extension.shm_perm.uid, result.shm_perm.uid);
  EXPECT_EQ(extension.shm_perm.gid, result.shm_perm.gid);
  EXPECT_EQ(extension.shm_perm.cuid, result.shm_perm.cuid);
  // With a read-only attachment a stray write by the test would fault instead of changing the
  // figures.
  void* address = shmat(companion.extension, nullptr, SHM_RDONLY);
  // shmat reports failure as (void*)-1, so a null check would miss it.
  ASSERT_NE(address, reinterpret_cast<void*>(-1));
  const auto* header = static_cast<const ExtensionHeader*>(address);
  EXPECT_EQ(header->magic, kExtensionMagic);
  EXPECT_EQ(header->buckets, buckets);

  server.segment().publishConfig(alphaConfig());
  // Every worker must have taken the configuration before the counted traffic: answered
  // requests for no site until every worker's have reached the segment.
  const ResultStruct before = server.segment().sum();
  {
    const int threads = server.variant().workers * server.variant().threads;
    // The connections stay open until the block ends. If each were closed at once, a single worker
    // could answer them all and the other might not have taken the configuration.
    std::vector<std::unique_ptr<LoopbackConnection>> held;
    for (int i = 0; i < threads; ++i) {
      auto connection = std::make_unique<LoopbackConnection>();
      HttpResponse response;
      ASSERT_TRUE(connection->open(server.httpPort()));
      // "warmup" is no site of alphaConfig, so these requests raise the global counters without
      // adding to alpha's.
      ASSERT_TRUE(connection->exchange(getRequest("/warm", "warmup"), &response));
      held.push_back(std::move(connection));
    }
  }
  // With 2 workers of 4 threads the global count must rise by 8, and with the one-slot workers by
  // 2.
  ASSERT_TRUE(waitFor(
      [&] {
        return server.segment().sum().globalCounters.requests >=
               before.globalCounters.requests + server.variant().workers * server.variant().threads;
      },
      seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a configuration check
  const ExtensionBlock alphaBefore = summed(header, &alphaOf);
  const ExtensionBlock globalBefore = summed(header, &globalOf);

  // Classes 2, 4, 5, 3 and "other" (700) on one keep-alive connection, 2 and 4 twice; the last
  // two outside the status category.
  const char* paths[] = {"/status/200", "/status/404", "/status/500", "/status/302",
                         "/status/700", "/status/201", "/body/10",    "/split/404"};
  // By index: 1 holds 200, 201 and /body/10 (3), 2 holds 302 (1), 3 holds 404 and /split/404 (2),
  // 4 holds 500 (1) and 5 holds 700 (1). Together they make the 8 paths.
  const uint64_t classes[kStatusClasses] = {0, 3, 1, 2, 1, 1};
  const uint64_t statusCategoryAnswers = 6;
  {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.open(server.httpPort()));
    for (const char* path : paths) {
      HttpResponse response;
      ASSERT_TRUE(connection.exchange(getRequest(path, "alpha"), &response)) << path;
    }
  }
  auto alphaNow = [&] {
    // The responses and histogram counts are made relative to the baseline. inFlight stays as
    // summed, because it is a level that must return to 0 and not a running count.
    ExtensionBlock now = summed(header, &alphaOf);
    for (int k = 0; k < kStatusClasses; ++k) now.responses[k] -= alphaBefore.responses[k];
    for (std::size_t i = 0; i <= kHistogramBuckets; ++i) {
      now.duration.counts[i] -= alphaBefore.duration.counts[i];
    }
    return now;
  };
  EXPECT_TRUE(waitFor(
      [&] {
        ExtensionBlock now = alphaNow();
        // Both conditions must hold in one reading. The count is compared for equality, so a
        // request counted twice also ends in the timeout.
        return histogramCount(now) == std::size(paths) && now.inFlight == 0;
      },
      seconds(10)))
      << "the site's figures never arrived";
  const ExtensionBlock alpha = alphaNow();
  for (int k = 0; k < kStatusClasses; ++k) {
    EXPECT_EQ(alpha.responses[k], classes[k]) << "class index " << k;
  }
  EXPECT_EQ(histogramCount(alpha), std::size(paths)) << "one time per answered request";
  EXPECT_GT(alpha.duration.sumNanos, 0U);
  EXPECT_EQ(alpha.inFlight, 0);
  // No baseline is needed here: the segment is new and the warm-up requests belong to no site.
  const ExtensionBlock category = summed(header, &statusCategoryOf);
  EXPECT_EQ(histogramCount(category), statusCategoryAnswers);
  // One 404 here against two for the site, because /split/404 lies outside the category.
  EXPECT_EQ(category.responses[3], 1U);
  EXPECT_EQ(category.responses[kOtherStatus], 1U);
  const ExtensionBlock global = summed(header, &globalOf);
  // A lower bound, since the global block may also take in requests outside the site after its
  // baseline was read.
  EXPECT_GE(histogramCount(global) - histogramCount(globalBefore), std::size(paths));
  EXPECT_EQ(global.inFlight, 0);

  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(removed(companion.extension)) << "the extension segment outlived its server";
  EXPECT_TRUE(removed(resultId));
  EXPECT_FALSE(fileExists(companion.path)) << "the companion outlived its server";
  EXPECT_EQ(summed(header, &globalOf).inFlight, 0) << "levels after the exit flushes";
  std::string log = server.adapterLog();
  // A log line that mentions the extension in lower case fails the test, and the whole log is then
  // printed.
  EXPECT_EQ(log.find("extension"), std::string::npos) << log;
  // The segment is already marked for destruction, so the kernel frees it at its last detach.
  shmdt(address);
}

// One-slot workers, threaded workers, and attaching (iPlanet 6) workers, which find the extension
// through the registration and its companion.
INSTANTIATE_TEST_SUITE_P(
    Models, ExtensionSegmentTest,
    ::testing::Values(ServerVariant{"apache2_prefork", "libapache2_vo_hx.so", 0, "recv", 2, 1},
                      ServerVariant{"apache2_worker", "libapache2_vo_hx.so", 3, "readv", 2, 4},
                      ServerVariant{"iplanet6", "libnes_vo_hx.so", 2, "read", 2, 4}),
    [](const ::testing::TestParamInfo<ServerVariant>& info) { return info.param.name; });

}  // namespace
}  // namespace vostrel::testing
