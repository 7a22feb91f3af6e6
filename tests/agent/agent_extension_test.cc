// agent_extension_test.cc -- the extension segment against real System V segments made by forked
// stand-in servers: its counts consumed exactly under the bucket's semaphore and zeroed, its
// levels kept and summed, every unsound segment refused and every absurd word dropped or clamped
// while the server stays metered from its result records, and the figures it brings rendered
// as Prometheus text that promtool accepts.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>

#include "agent/config/config_file.h"
#include "agent/daemon/server_registry.h"
#include "agent/export/api_json.h"
#include "agent/export/metrics_text.h"
#include "agent/figures/direct_reader.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"
#include "tests/agent/registry_fixture.h"

namespace vostrel::agent {
namespace {

using testing::countsFor;
using testing::FakeExtension;
using testing::FakeServer;
using testing::TempAgentDir;

constexpr const char* kConfig = testing::kTwoSitesConfig;

// The segment holds durations in nanoseconds while the views show seconds: 3 * 4 * kMs is 12 ms
// and is expected as 0.012.
constexpr uint64_t kMs = 1'000'000;  // nanoseconds

// make_unique value-initialises the bucket. The tests set only the words they care about and rely
// on the others being zero.
std::unique_ptr<ExtensionBucket> emptyBucket() { return std::make_unique<ExtensionBucket>(); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Adds a configured registry and a lookup by pid to the shared fixture. A typical test starts a
// FakeServer, scans so that the agent attaches, flushes counts into a bucket, consumes, and then
// looks at the view.
class ExtensionTest : public testing::RegistryFixture {
 protected:
  // The configuration is set before any scan, so the sites are known when the first server is
  // found.
  ExtensionTest() { registry->setConfig(testing::blockFrom(kConfig)); }

  // Takes a fresh snapshot and moves the clock on by one. If the pid is missing, the test is
  // marked failed but goes on with an empty view, so callers should assert the number of sites
  // before they index them.
  ServerView server(pid_t pid) {
    StatsView view = registry->stats(++now);
    for (const auto& s : view.servers) {
      if (s.descriptor.pid == pid) return s;
    }
    ADD_FAILURE() << "server " << pid << " not listed\n" << log;
    return {};
  }
};

TEST_F(ExtensionTest, CountsAreMovedExactlyAndZeroedWhileLevelsStayAndAreSummed) {
  const FakeExtension sound;
  // Two buckets, so that sums across buckets are tested as well as the move out of one.
  FakeServer fake(dir.path(), 2, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  ASSERT_NE(log.find("extension segment " + std::to_string(fake.extensionShmid()) + " attached"),
            std::string::npos)
      << log;

  // The result records count 3xx..5xx of the server and the sites; the extension's own words for
  // those classes must not be added on top.
  ResultStruct records = countsFor(40, 0, 30, 1, 4);
  // countsFor gave 40 requests to the server, 30 to site 0 and 4 to its category 1. The 9 and 6
  // set here are the 3xx figures expected in the view, not the 3 that the extension reports.
  records.globalCounters.status3xx = 9;
  records.siteCounters[0].status3xx = 6;
  fake.flush(0, records);

  auto a = emptyBucket();
  a->global.responses[0] = 1;   // 1xx
  a->global.responses[1] = 20;  // 2xx
  a->global.responses[2] = 3;   // 3xx: the records' 9 count instead
  a->global.responses[kOtherStatus] = 6;
  a->global.duration.counts[0] = 10;                 // <= 100 µs
  a->global.duration.counts[12] = 2;                 // (0.5 s, 1 s]
  a->global.duration.counts[kHistogramBuckets] = 1;  // above 60 s
  // Agrees with the counts above: ten of 50 µs, two of 700 ms and one of 61 s, which is 0.0005 +
  // 1.4 + 61 seconds over 13 responses.
  a->global.duration.sumNanos = 10 * 50'000 + 2 * 700 * kMs + 61'000 * kMs;
  a->global.inFlight = 3;
  a->sites[0].responses[1] = 7;
  a->sites[0].responses[3] = 1;
  a->sites[0].duration.counts[3] = 8;  // (0.5 ms, 1 ms]
  a->sites[0].duration.sumNanos = 8 * 800'000;
  a->sites[0].inFlight = 2;
  // For a category the 3xx and 5xx do come from the extension, so these 2 and 1 are expected
  // unchanged in the view.
  a->categories[0][1].responses[2] = 2;  // api: 3xx
  a->categories[0][1].responses[4] = 1;  // api: 5xx
  a->categories[0][1].duration.counts[5] = 3;
  a->categories[0][1].duration.sumNanos = 3 * 4 * kMs;
  a->categories[0][1].inFlight = 1;
  a->global.http2Requests = 15;
  a->sites[0].http2Requests = 9;
  a->categories[0][1].http2Requests = 3;
  fake.flushExtension(0, *a);
  // The second bucket repeats some words of the first, so 2xx must add up to 20 + 5, HTTP/2 to 15
  // + 3 and the level to 3 + 4.
  auto b = emptyBucket();
  b->global.responses[1] = 5;
  b->global.inFlight = 4;
  b->sites[0].inFlight = 1;
  b->sites[1].responses[1] = 2;
  b->global.http2Requests = 3;
  fake.flushExtension(1, *b);

  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_EQ(s.totals.requests, 40);
  EXPECT_EQ(s.totals.status1xx, 1);
  EXPECT_EQ(s.totals.status2xx, 25);
  EXPECT_EQ(s.totals.status3xx, 9);
  EXPECT_EQ(s.totals.statusOther, 6);
  EXPECT_EQ(s.totals.inFlight, 7);
  EXPECT_EQ(s.totals.duration.counts[0], 10u);
  EXPECT_EQ(s.totals.duration.counts[12], 2u);
  EXPECT_EQ(s.totals.duration.counts[kHistogramBuckets], 1u);
  // 10 + 2 + 1: the slot above the last bound belongs to the count.
  EXPECT_EQ(s.totals.duration.count, 13u);
  EXPECT_DOUBLE_EQ(s.totals.duration.sum, 0.0005 + 1.4 + 61);
  ASSERT_EQ(s.sites.size(), 2u);
  const SiteView& www = s.sites[0];
  EXPECT_EQ(www.name, "www.example.com");
  EXPECT_EQ(www.totals.status2xx, 7);
  EXPECT_EQ(www.totals.status3xx, 6);
  // 2 from the first bucket and 1 from the second.
  EXPECT_EQ(www.totals.inFlight, 3);
  // The site's own block, not its categories' sum.
  EXPECT_EQ(www.totals.duration.count, 8u);
  EXPECT_EQ(www.totals.duration.counts[3], 8u);
  EXPECT_EQ(s.sites[1].totals.status2xx, 2);
  ASSERT_EQ(www.categories.size(), 2u);
  const CategoryView& api = www.categories[1];
  EXPECT_EQ(api.name, "api");
  EXPECT_EQ(api.totals.requests, 4);
  EXPECT_EQ(api.totals.status3xx, 2);
  EXPECT_EQ(api.totals.status5xx, 1);
  EXPECT_EQ(api.totals.duration.counts[5], 3u);
  EXPECT_DOUBLE_EQ(api.totals.duration.sum, 0.012);
  EXPECT_EQ(api.totals.inFlight, 1);
  EXPECT_EQ(www.categories[0].totals.duration.count, 0u);
  // By protocol: HTTP/2 from both buckets, HTTP/1.x the rest of the records' requests.
  EXPECT_EQ(s.totals.http2Requests, 18);
  // HTTP/1.x is the records' requests less the extension's HTTP/2: 40 - 18 here, 30 - 9 for the
  // site and 4 - 3 for api.
  EXPECT_EQ(s.totals.http1Requests, 22);
  EXPECT_EQ(www.totals.http2Requests, 9);
  EXPECT_EQ(www.totals.http1Requests, 21);
  EXPECT_EQ(api.totals.http2Requests, 3);
  EXPECT_EQ(api.totals.http1Requests, 1);
  EXPECT_EQ(s.sites[1].totals.http2Requests, 0);

  // Consumed: the counts are zero in the segment, the levels are the process's and stay.
  const ExtensionBucket after = fake.extensionBucket(0);
  for (uint64_t r : after.global.responses) EXPECT_EQ(r, 0u);
  for (uint64_t c : after.global.duration.counts) EXPECT_EQ(c, 0u);
  EXPECT_EQ(after.global.duration.sumNanos, 0u);
  EXPECT_EQ(after.global.http2Requests, 0u);
  EXPECT_EQ(after.categories[0][1].http2Requests, 0u);
  EXPECT_EQ(after.categories[0][1].duration.counts[5], 0u);
  EXPECT_EQ(after.global.inFlight, 3);
  EXPECT_EQ(after.sites[0].inFlight, 2);

  // Nothing new: the totals stay, the levels too; a level set to 0 leaves the other bucket's.
  registry->consume(++now);
  s = server(fake.pid());
  EXPECT_EQ(s.totals.status2xx, 25);
  EXPECT_EQ(s.totals.duration.count, 13u);
  EXPECT_EQ(s.totals.inFlight, 7);
  EXPECT_EQ(s.totals.http2Requests, 18);
  // This flush leaves the first bucket's levels at 0, so only the second bucket's 4 and 1 remain,
  // while its single 2xx raises the total from 25 to 26.
  auto idle = emptyBucket();
  idle->global.responses[1] = 1;
  fake.flushExtension(0, *idle);
  registry->consume(++now);
  s = server(fake.pid());
  EXPECT_EQ(s.totals.status2xx, 26);
  EXPECT_EQ(s.totals.inFlight, 4);
  EXPECT_EQ(s.sites[0].totals.inFlight, 1);
}

// The categories time only the requests they match; the server and its sites take their means
// from every response the extension timed, over the totals and over the rate window alike.
TEST_F(ExtensionTest, ServerAndSiteMeansCoverEveryTimedResponseCategoriesKeepTheirOwn) {
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  ResultStruct records = countsFor(100, 0, 60, 1, 4);
  // The records hold a sum in seconds, so 0.4 over 4 answers gives the category a mean of 0.1.
  records.categoryCounters[0][1].responseTime = 0.4;  // api: 4 answered, 100 ms each
  fake.flush(0, records);
  auto a = emptyBucket();
  a->global.duration.counts[6] = 100;  // 20 ms each
  // The mean is the sum over the count: 2 s over 100 responses is 0.02, and at the site 0.6 s over
  // 60 is 0.01.
  a->global.duration.sumNanos = 100 * 20 * kMs;
  a->sites[0].duration.counts[6] = 60;  // 10 ms each
  a->sites[0].duration.sumNanos = 60 * 10 * kMs;
  a->categories[0][1].duration.counts[10] = 4;
  a->categories[0][1].duration.sumNanos = 4 * 100 * kMs;
  fake.flushExtension(0, *a);
  registry->consume(++now);

  // Renders one server alone, so index 0 in the JSON is the server that was passed in.
  auto rendered = [](const ServerView& one) {
    StatsView view;
    view.servers.push_back(one);
    return statsJson(view);
  };
  ServerView s = server(fake.pid());
  nlohmann::json j = rendered(s);
  // Points into j, so it has to be taken again after j is assigned a new document further down.
  const nlohmann::json* js = &j["servers"][0];
  EXPECT_DOUBLE_EQ((*js)["mean_response_time_seconds"].get<double>(), 0.02) << js->dump();
  EXPECT_DOUBLE_EQ((*js)["sites"][0]["mean_response_time_seconds"].get<double>(), 0.01);
  EXPECT_DOUBLE_EQ((*js)["sites"][0]["categories"][1]["mean_response_time_seconds"].get<double>(),
                   0.1);

  // The window's responses alone: 10 of 50 ms at the server, 5 of 30 ms at the site; the
  // category's own two answers of 300 ms, not its histogram's 1 ms.
  ResultStruct more = countsFor(10, 0, 5, 1, 2);
  more.categoryCounters[0][1].responseTime = 0.6;
  fake.flush(0, more);
  auto b = emptyBucket();
  b->global.duration.counts[8] = 10;
  b->global.duration.sumNanos = 10 * 50 * kMs;
  b->sites[0].duration.counts[8] = 5;
  b->sites[0].duration.sumNanos = 5 * 30 * kMs;
  b->categories[0][1].duration.counts[3] = 2;
  b->categories[0][1].duration.sumNanos = 2 * kMs;
  fake.flushExtension(0, *b);
  registry->consume(++now);

  s = server(fake.pid());
  ASSERT_TRUE(s.rates.meanResponseTime);
  // Only what the second consumption brought counts: 0.5 s over 10 responses. With the first 100
  // included it would be about 0.023.
  EXPECT_DOUBLE_EQ(*s.rates.meanResponseTime, 0.05);
  ASSERT_EQ(s.sites.size(), 2u);
  ASSERT_TRUE(s.sites[0].rates.meanResponseTime);
  EXPECT_DOUBLE_EQ(*s.sites[0].rates.meanResponseTime, 0.03);
  ASSERT_TRUE(s.sites[0].categories[1].rates.meanResponseTime);
  EXPECT_DOUBLE_EQ(*s.sites[0].categories[1].rates.meanResponseTime, 0.3);
  j = rendered(s);
  // Assigning j replaced the document the old pointer led into.
  js = &j["servers"][0];
  EXPECT_DOUBLE_EQ((*js)["rates"]["mean_response_time_seconds"].get<double>(), 0.05);
  // The lifetime mean covers both flushes: 100 of 20 ms and 10 of 50 ms make 2.5 s over 110
  // responses.
  EXPECT_DOUBLE_EQ((*js)["mean_response_time_seconds"].get<double>(), 2.5 / 110);
}

// Bytes a bucket moved between two readings: the records' 32-bit words hold them modulo 2^32,
// the extension's byte totals whole. `total` is what the byte totals say.
struct ByteCase {
  const char* name;
  uint64_t moved;    // what the records' words were given (kept modulo 2^32)
  uint64_t total;    // the byte totals' word
  int64_t expected;  // what the agent counts
};

class ByteTotalsTest : public ExtensionTest, public ::testing::WithParamInterface<ByteCase> {};

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Writes the same traffic twice, as 32-bit words in the result records and as whole totals in the
// extension. The total counts only if its low 32 bits equal the word and its size is plausible;
// otherwise the word counts alone.
TEST_P(ByteTotalsTest, TheTotalsAreTakenWhereTheyAgreeWithTheWordsAndConsumed) {
  const ByteCase& c = GetParam();
  const FakeExtension sound;
  FakeServer fake(dir.path(), 2, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  // Keeps the low 32 bits and stores them signed, as the record does. 50 GiB is 12.5 times 2^32,
  // so FiftyGiB leaves 2^31 + 12,345, which is negative as an int32_t. The agent has to read the
  // word as unsigned to compare it with the total.
  const auto word = static_cast<int32_t>(static_cast<uint32_t>(c.moved));
  ResultStruct records = countsFor(3, 0, 2, 1, 1);
  records.globalCounters.bytesSent = word;
  records.globalCounters.bytesReceived = word;
  records.siteCounters[0].bytesSent = word;
  records.siteCounters[0].bytesReceived = word;
  records.categoryCounters[0][1].bytesSent = word;
  fake.flush(1, records);
  auto totals = std::make_unique<ExtensionBytesBucket>();
  totals->global = {c.total, c.total};
  totals->sites[0] = {c.total, c.total};
  totals->categories[0][1] = {c.total, 0};
  // The totals go into the same bucket as the records they are compared with.
  fake.flushBytes(1, *totals);

  for (int reading = 0; reading < 2; ++reading) {  // the second finds nothing new
    registry->consume(++now);
    ServerView s = server(fake.pid());
    EXPECT_EQ(s.totals.sentBytes, c.expected) << "reading " << reading;
    EXPECT_EQ(s.totals.receivedBytes, c.expected);
    ASSERT_EQ(s.sites.size(), 2u);
    EXPECT_EQ(s.sites[0].totals.sentBytes, c.expected);
    EXPECT_EQ(s.sites[0].totals.receivedBytes, c.expected);
    EXPECT_EQ(s.sites[1].totals.sentBytes, 0);
    ASSERT_EQ(s.sites[0].categories.size(), 2u);
    EXPECT_EQ(s.sites[0].categories[1].totals.sentBytes, c.expected);
    EXPECT_EQ(s.sites[0].categories[0].totals.sentBytes, 0);
    // Zeroed in the rows with an unbelievable total too, so a bad total is not left to be compared
    // with the next flush's words.
    const ExtensionBytesBucket after = fake.extensionBytes(1);
    EXPECT_EQ(after.global.sent, 0u) << "consumed with the records";
    EXPECT_EQ(after.sites[0].received, 0u);
    EXPECT_EQ(after.categories[0][1].sent, 0u);
  }
}

// ExactlyOneWrap leaves a word of 0, so only the total shows that 4 GiB passed. TotalOffTheWord
// ends in 4,999 against a word of 5,000. TotalAbsurd agrees with its word in the low 32 bits and
// is refused for its size. NoTotalsWritten counts just the 5 that the word kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteTotalsTest,
    ::testing::Values(
        ByteCase{"UnderTheWrap", 123'456, 123'456, 123'456},
        ByteCase{"ExactlyOneWrap", uint64_t{1} << 32, uint64_t{1} << 32, int64_t{1} << 32},
        ByteCase{"JustOverOneWrap", (uint64_t{1} << 32) + 7, (uint64_t{1} << 32) + 7,
                 (int64_t{1} << 32) + 7},
        ByteCase{"FiftyGiB", 50 * kGiB + 12'345, 50 * kGiB + 12'345,
                 static_cast<int64_t>(50 * kGiB + 12'345)},
        // Totals that cannot be the same bytes are not believed: the words count alone.
        ByteCase{"TotalOffTheWord", 5'000, (uint64_t{1} << 32) + 4'999, 5'000},
        ByteCase{"TotalBelowTheWord", 5'000, 4'000, 5'000},
        ByteCase{"TotalAbsurd", 5'000, (uint64_t{1} << 60) + 5'000, 5'000},
        ByteCase{"NoTotalsWritten", (uint64_t{1} << 32) + 5, 0, 5}),
    [](const ::testing::TestParamInfo<ByteCase>& info) { return info.param.name; });

// The result records and the extension of a bucket share one semaphore, so both wait while it is
// taken and are counted together afterwards.
TEST_F(ExtensionTest, ABusyBucketsExtensionWaitsWithItsResultRecords) {
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  auto counts = emptyBucket();
  counts->global.responses[1] = 5;
  fake.flushExtension(0, *counts);
  fake.flush(0, countsFor(5));
  // Subtracts 1 from semaphore 0, which leaves the bucket locked. With SEM_UNDO the kernel gives
  // it back if the test process ends while holding it.
  struct sembuf take {
    0, -1, SEM_UNDO
  };
  ASSERT_EQ(semop(fake.semId(0), &take, 1), 0);  // a process flushing, for longer than the wait
  // The consumption has to give up on the busy bucket and leave its counts for the next round.
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.status2xx, 0);
  EXPECT_EQ(fake.extensionBucket(0).global.responses[1], 5u) << "not touched without the lock";
  struct sembuf give {
    0, 1, SEM_UNDO
  };
  ASSERT_EQ(semop(fake.semId(0), &give, 1), 0);
  // With the lock free again, the counts left behind arrive in full, once, and the segment is
  // zeroed.
  registry->consume(++now);
  const ServerView s = server(fake.pid());
  EXPECT_EQ(s.totals.requests, 5);
  EXPECT_EQ(s.totals.status2xx, 5);
  EXPECT_EQ(fake.extensionBucket(0).global.responses[1], 0u);
}

TEST_F(ExtensionTest, AStoppedServersExtensionIsDetachedWithItsSegment) {
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  // The kernel's attach count tells whether the agent still holds the segment: 1 after the scan, 0
  // once the stopped server has been consumed. The segment itself still exists at the end, so the
  // count can be read.
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(fake.extensionShmid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 1u) << "the agent holds it";
  auto last = emptyBucket();
  last->global.responses[1] = 4;
  last->global.inFlight = 2;
  // Flushed just before the stop and not yet consumed, so the agent has to collect these counts
  // before it detaches.
  fake.flushExtension(0, *last);
  fake.stop();
  registry->consume(++now);
  ServerView s = server(fake.pid());
  EXPECT_EQ(s.state, ServerState::kStopped);
  EXPECT_EQ(s.totals.status2xx, 4) << "the last counts were consumed";
  // The segment still says 2, but no process is left that could lower it, so the level is shown as
  // 0 while the counts stay.
  EXPECT_EQ(s.totals.inFlight, 0) << "a stopped server has nothing in flight";
  ASSERT_EQ(shmctl(fake.extensionShmid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 0u);
}

TEST_F(ExtensionTest, ACompanionWrittenAfterTheDescriptorIsFoundAtTheNextScan) {
  FakeExtension late;
  // The extension segment is made, but no companion names it, so the agent has no way to find it
  // yet.
  late.companion = false;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &late);
  registry->scan(now);
  auto counts = emptyBucket();
  counts->global.responses[1] = 3;
  fake.flushExtension(0, *counts);
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.status2xx, 0) << "no companion yet: not attached";
  {
    // Shmid ties the companion to the server's result segment, and Extension names the segment to
    // attach. The stream closes with the statement, before the next scan reads the file.
    std::ofstream(fake.descriptorPath() + ".ext")
        << "Shmid=" << fake.shmid() << "\nExtension=" << fake.extensionShmid() << "\n";
  }
  registry->scan(++now);
  // The 3 responses were flushed before the agent attached. They waited in the segment, so a late
  // companion loses no counts.
  registry->consume(++now);
  EXPECT_EQ(server(fake.pid()).totals.status2xx, 3) << log;
}

TEST_F(ExtensionTest, ReadingTheSegmentsDirectlyShowsTheUnconsumedCountsAndConsumesNothing) {
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);  // publishes the block that names the sites
  auto counts = emptyBucket();
  counts->global.responses[1] = 6;
  counts->sites[0].duration.counts[7] = 2;
  counts->global.inFlight = 1;
  fake.flushExtension(0, *counts);
  // This reads through the configuration alone, without the registry. Nothing was consumed since
  // the flush, so the figures can only come from the segment itself.
  const StatsView view = readSegments(dir.config(), now);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].totals.status2xx, 6);
  EXPECT_EQ(view.servers[0].totals.inFlight, 1);
  ASSERT_FALSE(view.servers[0].sites.empty());
  EXPECT_EQ(view.servers[0].sites[0].totals.duration.counts[7], 2u);
  EXPECT_EQ(fake.extensionBucket(0).global.responses[1], 6u) << "nothing consumed";
}

// One row is a single defect in an otherwise sound extension, together with the reason the log
// must give for it.
struct Unsound {
  const char* what;
  FakeExtension extension;
  const char* why;  // part of the log line
  // Set for the rows that change the segment's owner or group to an id that an ordinary user may
  // not give it.
  bool needsRoot = false;
};

// googletest finds this overload through the argument's namespace and prints the row's name
// instead of its raw bytes.
void PrintTo(const Unsound& c, std::ostream* out) { *out << c.what; }

// Starts from the sound defaults and applies one change, so a refusal can be traced to that
// change. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
FakeExtension with(void (*change)(FakeExtension&)) {
  FakeExtension e;
  change(e);
  return e;
}

class UnsoundExtensionTest : public ExtensionTest, public ::testing::WithParamInterface<Unsound> {};

TEST_P(UnsoundExtensionTest, IsRefusedOnceWithItsReasonAndTheServerStaysMetered) {
  const Unsound& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a segment away needs root";
  FakeServer fake(dir.path(), 2, "*:8080", static_cast<gid_t>(-1), &c.extension);
  // Scanned twice: the second scan meets the same bad segment and must not log the refusal again.
  registry->scan(now);
  registry->scan(++now);
  const std::string refused =
      "extension segment " + std::to_string(fake.extensionShmid()) + " refused: ";
  EXPECT_EQ(occurrences(log, refused), 1u) << c.what << "\n" << log;
  EXPECT_NE(log.find(c.why), std::string::npos) << c.what << "\n" << log;
  EXPECT_EQ(log.find("attached"), std::string::npos) << c.what << "\n" << log;
  // Only the result records are flushed, which the refusal must not affect.
  fake.flush(0, countsFor(5, 0, 5));
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(fake.extensionShmid(), IPC_STAT, &ds), 0);
  // The agent may look at the segment to judge it, but must not stay attached to one it refuses.
  EXPECT_EQ(ds.shm_nattch, 0u) << c.what << ": left detached";
  registry->consume(++now);
  const ServerView s = server(fake.pid());
  EXPECT_EQ(s.state, ServerState::kAlive) << c.what;
  EXPECT_EQ(s.totals.requests, 5) << c.what;
  // The 2xx figure comes from the extension alone, so it stays 0 while the 5 requests from the
  // records are counted.
  EXPECT_EQ(s.totals.status2xx, 0) << c.what;
}

// The server has two buckets, so a header saying 3, a segment sized for 1 and a segment one block
// too long are all refused. The mode must equal the result segment's 660 exactly: 0640 is stricter
// and still refused, and 0662 fails because others could write.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsoundExtensionTest,
    ::testing::Values(
        Unsound{"wrong magic", with([](FakeExtension& e) { e.magic = 0x74786576; }),
                "its header has magic"},
        Unsound{"another version", with([](FakeExtension& e) { e.version = 1; }),
                "its header has version 1, not 2"},
        Unsound{"header's buckets", with([](FakeExtension& e) { e.buckets = 3; }),
                "its header has buckets 3, not 2"},
        Unsound{"other histogram bounds", with([](FakeExtension& e) { e.histogramBounds = 16; }),
                "its header has histogram bounds 16"},
        Unsound{"other status classes", with([](FakeExtension& e) { e.statusClasses = 5; }),
                "its header has status classes 5"},
        Unsound{"larger than its buckets",
                with([](FakeExtension& e) { e.size = extensionSize(2) + sizeof(ExtensionBlock); }),
                "bytes, not the"},
        Unsound{"the size of fewer buckets",
                with([](FakeExtension& e) { e.size = extensionSize(1); }), "bytes, not the"},
        Unsound{"writable by others", with([](FakeExtension& e) { e.mode = 0662; }),
                "others may write it"},
        Unsound{"the companion names another result segment",
                with([](FakeExtension& e) { e.companionShmid = 2147483000; }),
                "its companion names segment 2147483000"},
        Unsound{"owned by another user", with([](FakeExtension& e) { e.owner = 65534; }),
                "is not the result segment's", true},
        Unsound{"made by another process of the same user",
                with([](FakeExtension& e) { e.byAnotherProcess = true; }),
                ", not by the result segment's maker"},
        Unsound{"another mode", with([](FakeExtension& e) { e.mode = 0640; }),
                "its mode 640 is not the result segment's 660"},
        Unsound{"another group", with([](FakeExtension& e) { e.group = 65534; }),
                "its group 65534 is not the result segment's", true}),
    [](const ::testing::TestParamInfo<Unsound>& info) {
      // Test names may hold only letters, digits and underscores, so "wrong magic" becomes
      // wrong_magic. Two descriptions that differ only in punctuation would collide.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Absurd counts cause the whole block to be dropped, whereas an absurd level is only clamped. The
// two expected fields let a row say which of these happens.
struct Absurd {
  const char* what;
  // Runs on the server's own block after sound values are in place, so it needs to change only the
  // words that are to be absurd.
  void (*plant)(ExtensionBlock&);
  bool dropped;      // the block's counts are not added
  int64_t inFlight;  // the level as shown
};

void PrintTo(const Absurd& c, std::ostream* out) { *out << c.what; }

class AbsurdWordTest : public ExtensionTest, public ::testing::WithParamInterface<Absurd> {};

// Plants the same bad word in two consumptions and checks that the damage stays within its block:
// the server's requests, the site beside it and the level are still counted.
TEST_P(AbsurdWordTest, TheBlockIsDroppedOrClampedAndTheRestCounted) {
  const Absurd& c = GetParam();
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  fake.flush(0, countsFor(5, 0, 5));
  // Two rounds show that a sound block adds up (3 + 3 = 6) and that a repeated drop is logged
  // once, not once per round.
  for (int round = 0; round < 2; ++round) {
    auto bucket = emptyBucket();
    bucket->global.responses[1] = 3;
    bucket->global.duration.counts[4] = 3;
    // Three responses of 2 ms each, so the untouched block is consistent and a drop can only come
    // from the planted word.
    bucket->global.duration.sumNanos = 3 * 2 * kMs;
    bucket->global.inFlight = 2;
    c.plant(bucket->global);
    bucket->sites[0].responses[1] = 2;  // a sound block beside it
    fake.flushExtension(0, *bucket);
    registry->consume(++now);
  }
  const ServerView s = server(fake.pid());
  EXPECT_EQ(s.state, ServerState::kAlive) << c.what;
  EXPECT_EQ(s.totals.requests, 5) << c.what;
  EXPECT_EQ(s.totals.status2xx, c.dropped ? 0 : 6) << c.what;
  EXPECT_EQ(s.totals.duration.count, c.dropped ? 0u : 6u) << c.what;
  // The level is separate from the counts: a dropped block still shows its 2 in flight.
  EXPECT_EQ(s.totals.inFlight, c.inFlight) << c.what;
  EXPECT_EQ(s.sites[0].totals.status2xx, 4) << c.what;
  EXPECT_EQ(occurrences(log, "dropped for this consumption"), c.dropped ? 1u : 0u) << c.what << "\n"
                                                                                   << log;
  // Dropped or not, what was read is zeroed: it is not read again.
  const ExtensionBucket after = fake.extensionBucket(0);
  for (uint64_t r : after.global.responses) EXPECT_EQ(r, 0u) << c.what;
  for (uint64_t n : after.global.duration.counts) EXPECT_EQ(n, 0u) << c.what;
  EXPECT_EQ(after.global.duration.sumNanos, 0u) << c.what;
}

// The counts just above the limit use kMaxExtensionCount + 1. The average is too long because 5
// times the limit is spread over 3 responses, 5/3 of it each. Levels below 0 are shown as 0 and
// INT64_MAX as kMaxExtensionCount, with the block's counts kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbsurdWordTest,
    ::testing::Values(
        Absurd{"sound", [](ExtensionBlock&) {}, false, 2},
        Absurd{"a response count above 2^40",
               [](ExtensionBlock& b) { b.responses[4] = kMaxExtensionCount + 1; }, true, 2},
        Absurd{"a duration count above 2^40",
               [](ExtensionBlock& b) { b.duration.counts[0] = uint64_t{1} << 50; }, true, 2},
        Absurd{"counts whose sum overflows",
               [](ExtensionBlock& b) {
                 // Two times 2^63 wraps to 0 in 64 bits, and the 3 already in the block would then
                 // look like a sound total. The counts have to be checked before their sum is
                 // believed.
                 b.duration.counts[0] = uint64_t{1} << 63;
                 b.duration.counts[1] = uint64_t{1} << 63;
               },
               true, 2},
        Absurd{"a sum absurd for its count",
               [](ExtensionBlock& b) { b.duration.sumNanos = UINT64_MAX; }, true, 2},
        Absurd{"a longer average than a day",
               [](ExtensionBlock& b) { b.duration.sumNanos = 5 * kMaxResponseNanos; }, true, 2},
        Absurd{"an HTTP/2 request count above 2^40",
               [](ExtensionBlock& b) { b.http2Requests = kMaxExtensionCount + 1; }, true, 2},
        Absurd{"a negative level", [](ExtensionBlock& b) { b.inFlight = -5; }, false, 0},
        Absurd{"the lowest level", [](ExtensionBlock& b) { b.inFlight = INT64_MIN; }, false, 0},
        Absurd{"a huge level", [](ExtensionBlock& b) { b.inFlight = INT64_MAX; }, false,
               static_cast<int64_t>(kMaxExtensionCount)}),
    [](const ::testing::TestParamInfo<Absurd>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Builds one server whose figures differ from label to label, renders the metrics, and checks them
// twice: promtool judges the format, the list of lines judges the values.
TEST_F(ExtensionTest, MetricsCarryTheCodesLevelsAndHistogramsAndPassPromtool) {
  const FakeExtension sound;
  FakeServer fake(dir.path(), 1, "*:8080", static_cast<gid_t>(-1), &sound);
  registry->scan(now);
  ResultStruct records = countsFor(12, 0, 12, 0, 12);
  // The server's 4xx come from the records, so the line with code 4xx must say 2 although the
  // extension's global block has none.
  records.globalCounters.status4xx = 2;
  records.siteCounters[0].status4xx = 2;
  fake.flush(0, records);
  auto bucket = emptyBucket();
  bucket->global.responses[1] = 10;
  bucket->global.inFlight = 5;
  bucket->sites[0].responses[1] = 10;
  bucket->sites[0].responses[kOtherStatus] = 1;
  bucket->sites[0].duration.counts[2] = 9;   // (0.25 ms, 0.5 ms]
  bucket->sites[0].duration.counts[11] = 2;  // (0.25 s, 0.5 s]
  // 9 of 0.3 ms and 2 of 400 ms make 0.0027 + 0.8, the 0.8027 expected in the _sum line.
  bucket->sites[0].duration.sumNanos = 9 * 300'000 + 2 * 400 * kMs;
  bucket->sites[0].inFlight = 4;
  bucket->categories[0][0].responses[3] = 2;  // images: 4xx
  bucket->categories[0][0].duration.counts[0] = 1;
  bucket->categories[0][0].duration.sumNanos = 90'000;
  bucket->global.http2Requests = 7;
  bucket->sites[0].http2Requests = 7;
  bucket->categories[0][0].http2Requests = 3;
  fake.flushExtension(0, *bucket);
  registry->consume(++now);
  const std::string text = metricsText(registry->stats(++now));
  // Starts at a value that is not success, so a check that never sets it cannot pass.
  int status = -1;
  const std::string complaints = testing::promtoolCheck(text, &status);
  EXPECT_EQ(status, 0) << complaints << text;
  EXPECT_EQ(complaints, "") << text;
  // Matches a whole line by putting a newline on both sides. Without the last one, a line ending
  // in "} 1" would also be found in one ending in "} 11".
  auto has = [&](const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  // The server's label as the registry names it, whatever its derivation.
  const ServerView s = server(fake.pid());
  const std::string me = "server=\"" + s.name + "\"";
  const std::string mySite = me + ",site=\"www.example.com\"";
  const std::string myImages = mySite + ",category=\"images\"";
  // Histogram buckets are cumulative: the 9 responses up to 0.5 ms first show at le 0.0005 and
  // carry on to 0.25, the other 2 join at 0.5, and +Inf equals the count of 11. HTTP/1.x is again
  // the remainder, 12 - 7 = 5 for the server and 12 - 3 = 9 for images.
  for (const std::string& line : {
           "vostrel_server_responses_total{" + me + ",code=\"2xx\"} 10",
           "vostrel_server_responses_total{" + me + ",code=\"4xx\"} 2",
           "vostrel_site_responses_total{" + mySite + ",code=\"other\"} 1",
           "vostrel_category_responses_total{" + myImages + ",code=\"4xx\"} 2",
           "vostrel_server_requests_in_flight{" + me + "} 5",
           "vostrel_site_requests_in_flight{" + mySite + "} 4",
           "vostrel_site_request_duration_seconds_bucket{" + mySite + ",le=\"0.00025\"} 0",
           "vostrel_site_request_duration_seconds_bucket{" + mySite + ",le=\"0.0005\"} 9",
           "vostrel_site_request_duration_seconds_bucket{" + mySite + ",le=\"0.25\"} 9",
           "vostrel_site_request_duration_seconds_bucket{" + mySite + ",le=\"0.5\"} 11",
           "vostrel_site_request_duration_seconds_bucket{" + mySite + ",le=\"+Inf\"} 11",
           "vostrel_site_request_duration_seconds_sum{" + mySite + "} 0.8027",
           "vostrel_site_request_duration_seconds_count{" + mySite + "} 11",
           "vostrel_category_request_duration_seconds_bucket{" + myImages + ",le=\"0.0001\"} 1",
           "vostrel_category_request_duration_seconds_count{" + myImages + "} 1",
           "vostrel_server_requests_by_protocol_total{" + me + ",protocol=\"HTTP/1.x\"} 5",
           "vostrel_server_requests_by_protocol_total{" + me + ",protocol=\"HTTP/2\"} 7",
           "vostrel_site_requests_by_protocol_total{" + mySite + ",protocol=\"HTTP/2\"} 7",
           "vostrel_category_requests_by_protocol_total{" + myImages + ",protocol=\"HTTP/1.x\"} 9",
           "vostrel_category_requests_by_protocol_total{" + myImages + ",protocol=\"HTTP/2\"} 3",
       }) {
    // EXPECT rather than ASSERT, so one run reports every missing line.
    EXPECT_TRUE(has(line)) << line << "\n" << text;
  }
  // Only the beginning of each help text is compared, so its wording may change further on.
  for (const char* help :
       {"# HELP vostrel_site_request_duration_seconds Time from a request's start",
        "# HELP vostrel_site_responses_total Responses whose status line was written",
        "# HELP vostrel_server_requests_in_flight Requests read and not yet answered"}) {
    EXPECT_NE(text.find(help), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace vostrel::agent
