// bench_model.cc -- costs of the request path's model work, of one flush and of what the
// extension figures add to a counted request, printed with the goals they are measured against.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/bucket_lock.h"
#include "common/counting/config_copy.h"
#include "common/counting/connection_state.h"
#include "common/counting/counting.h"
#include "common/counting/extension_counting.h"
#include "common/counting/flush.h"
#include "common/counting/http_scan.h"
#include "common/counting/http_stream.h"
#include "common/counting/match_index.h"
#include "common/counting/request_counting.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/counting/slot_counting.h"
#include "common/counting/slot_table.h"
#include "common/counting/thread_extension.h"

namespace vostrel {
namespace {

// A typical browser request of about 400 bytes.
const std::string kRequest =
    "GET /shop/catalog/item.jsp?id=1234&lang=en HTTP/1.1\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://shop.example.com/shop/catalog/index.jsp\r\n"
    "Host: shop.example.com\r\n"
    "Cookie: session=0123456789abcdef\r\n"
    "\r\n";

void setText(char* field, int size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < static_cast<size_t>(size) ? text.size() : size - 1);
}

void setSection(SectionInfo& section, const std::vector<std::string>& pieces, bool leading,
                bool trailing) {
  std::memset(&section, 0, sizeof section);
  section.numPieces = static_cast<int32_t>(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    setText(section.pieces[k], kPieceSize, pieces[k]);
    section.pieceLengths[k] = static_cast<int32_t>(pieces[k].size());
  }
  section.leadingWildcard = leading;
  section.trailingWildcard = trailing;
}

// 3 sites; the request's site has 5 categories of 2 sections.
std::unique_ptr<ConfigInfo> typicalConfig() {
  auto config = std::make_unique<ConfigInfo>();
  std::memset(config.get(), 0, sizeof(ConfigInfo));
  config->numSites = 3;
  setText(config->siteNames[0], kNameSize, "www.example.com");
  setText(config->siteNames[1], kNameSize, "shop.example.com");
  setText(config->siteNames[2], kNameSize, "api.example.com");
  config->numSiteCategories[1] = 5;
  const char* prefixes[] = {"/shop/", "/images/", "/cgi-bin/", "/account/", "/static/"};
  const char* suffixes[] = {".jsp", ".gif", ".cgi", ".html", ".css"};
  for (int c = 0; c < 5; ++c) {
    CategoryInfo& category = config->siteCategories[1][c];
    category.numSections = 2;
    setSection(category.sections[0], {prefixes[c]}, false, true);
    setSection(category.sections[1], {suffixes[c]}, true, false);
  }
  return config;
}

// The largest block the records allow; the request matches the last alias
// of the last site, and every section has six pieces that all occur in the URL
// but the last, which is anchored at the URL's end.
const std::vector<std::string> kEndFails = {"/", "shop", "/cat", "alog/", "item", ".nomatch"};
// The same with the end piece found at the end and the one before it nowhere:
// every section runs all its piece searches, whichever matcher.
const std::vector<std::string> kSearchFails = {"/", "shop", "/cat", "alog/", "nomatch", "=en"};

std::unique_ptr<ConfigInfo> largestConfig(const std::vector<std::string>& pieces = kEndFails) {
  auto config = std::make_unique<ConfigInfo>();
  std::memset(config.get(), 0, sizeof(ConfigInfo));
  config->numSites = kMaxSites;
  for (int s = 0; s < kMaxSites; ++s) {
    setText(config->siteNames[s], kNameSize, "site" + std::to_string(s) + ".example.com");
    config->numSiteAliases[s] = kMaxAliases;
    for (int a = 0; a < kMaxAliases; ++a) {
      std::string alias =
          "alias" + std::to_string(a) + ".site" + std::to_string(s) + ".example.com";
      if (s == kMaxSites - 1 && a == kMaxAliases - 1) alias = "shop.example.com";
      setText(config->siteAliases[s][a], kNameSize, alias);
    }
    config->numSiteCategories[s] = kMaxCategories;
    for (int c = 0; c < kMaxCategories; ++c) {
      CategoryInfo& category = config->siteCategories[s][c];
      category.numSections = kMaxSections;
      for (int j = 0; j < kMaxSections; ++j) {
        setSection(category.sections[j], pieces, true, false);
      }
    }
  }
  return config;
}

// kIndex: what the hooks do (the published copy's index); kWalk: the walk over
// every name and piece that the index replaced, for the figures side by side.
enum class Matcher { kIndex, kWalk };

template <Matcher kMatcher>
void scanAndMatch(benchmark::State& state, std::unique_ptr<ConfigInfo> config) {
  setConfigInfo(*config);
  RequestInfo request{};
  for (auto _ : state) {
    ConfigView view;
    HeaderEntry entries[kHeaderEntries];
    parseHttpHeader(kRequest.data(), static_cast<int>(kRequest.size()), entries);
    const HeaderEntry& host = entries[kHostEntry];
    const HeaderEntry& url = entries[kUrlEntry];
    if constexpr (kMatcher == Matcher::kIndex) {
      getMatchWebSite(*view, request, host.start, host.length);
      if (request.siteIndex >= 0) matchCategory(*view, url.start, request, url.length);
    } else {
      walkMatchWebSite(*view, request, host.start, host.length);
      if (request.siteIndex >= 0) walkMatchCategory(*view, url.start, request, url.length);
    }
    benchmark::DoNotOptimize(request);
  }
  if (request.siteIndex < 0 || request.numCategories < 0) state.SkipWithError("no site matched");
}

void BM_ParseHttpHeader(benchmark::State& state) {
  for (auto _ : state) {
    HeaderEntry entries[kHeaderEntries];
    parseHttpHeader(kRequest.data(), static_cast<int>(kRequest.size()), entries);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ParseHttpHeader);

void BM_ScanAndMatchTypical(benchmark::State& state) {
  scanAndMatch<Matcher::kIndex>(state, typicalConfig());
}
BENCHMARK(BM_ScanAndMatchTypical);

void BM_ScanAndMatchLargest(benchmark::State& state) {
  scanAndMatch<Matcher::kIndex>(state, largestConfig());
}
BENCHMARK(BM_ScanAndMatchLargest);

void BM_ScanAndMatchLargestAllSearched(benchmark::State& state) {
  scanAndMatch<Matcher::kIndex>(state, largestConfig(kSearchFails));
}
BENCHMARK(BM_ScanAndMatchLargestAllSearched);

void BM_WalkScanAndMatchTypical(benchmark::State& state) {
  scanAndMatch<Matcher::kWalk>(state, typicalConfig());
}
BENCHMARK(BM_WalkScanAndMatchTypical);

void BM_WalkScanAndMatchLargest(benchmark::State& state) {
  scanAndMatch<Matcher::kWalk>(state, largestConfig());
}
BENCHMARK(BM_WalkScanAndMatchLargest);

void BM_WalkScanAndMatchLargestAllSearched(benchmark::State& state) {
  scanAndMatch<Matcher::kWalk>(state, largestConfig(kSearchFails));
}
BENCHMARK(BM_WalkScanAndMatchLargestAllSearched);

// What a new configuration version costs a process on top of its copy: the
// index built from the largest block.
void BM_BuildMatchIndexLargest(benchmark::State& state) {
  const std::unique_ptr<ConfigInfo> config = largestConfig();
  auto index = std::make_unique<MatchIndex>();
  for (auto _ : state) {
    buildMatchIndex(*config, *index);
    benchmark::DoNotOptimize(index.get());
  }
}
BENCHMARK(BM_BuildMatchIndexLargest);

// The incremental scanner over the same head: from a fresh state to the end of the head,
// with the URL and Host copied out of the read -- what the read hook now does per request.
// `pieces` cuts the head into that many reads of equal size.
void streamRequest(benchmark::State& state, size_t pieces) {
  RequestScan scan{};
  const size_t piece = (kRequest.size() + pieces - 1) / pieces;
  for (auto _ : state) {
    scan.framing = FramingState{};
    int ready = 0;
    for (size_t from = 0; from < kRequest.size(); from += piece) {
      const char* data = kRequest.data() + from;
      size_t left = std::min(piece, kRequest.size() - from);
      while (left > 0) {
        StreamStep step = scanRequestBytes(scan, data, left);
        ready += step.event == StreamEvent::kRequestReady ? 1 : 0;
        data += step.consumed;
        left -= step.consumed;
      }
    }
    ScannedRequest request = scannedRequest(scan);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(ready);
  }
}

void BM_StreamRequestHead(benchmark::State& state) { streamRequest(state, 1); }
BENCHMARK(BM_StreamRequestHead);

void BM_StreamRequestHeadIn4Reads(benchmark::State& state) { streamRequest(state, 4); }
BENCHMARK(BM_StreamRequestHeadIn4Reads);

// Scan and match through the incremental scanner, against BM_ScanAndMatchTypical.
void BM_StreamScanAndMatchTypical(benchmark::State& state) {
  setConfigInfo(*typicalConfig());
  RequestScan scan{};
  RequestInfo request{};
  for (auto _ : state) {
    scan.framing = FramingState{};
    const char* data = kRequest.data();
    size_t left = kRequest.size();
    while (left > 0) {
      StreamStep step = scanRequestBytes(scan, data, left);
      data += step.consumed;
      left -= step.consumed;
      if (step.event != StreamEvent::kRequestReady) continue;
      ScannedRequest scanned = scannedRequest(scan);
      ConfigView view;
      getMatchWebSite(*view, request, scanned.host, scanned.hostLength);
      if (request.siteIndex >= 0) matchCategory(*view, scanned.url, request, scanned.urlLength);
    }
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_StreamScanAndMatchTypical);

const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\nDate: Thu, 24 Dec 2026 21:00:00 GMT\r\nServer: Apache/2.4.72 (Debian)\r\n"
    "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nETag: \"2c-60a24181e4000\"\r\n"
    "Accept-Ranges: bytes\r\nContent-Length: 44\r\nKeep-Alive: timeout=5, max=100\r\n"
    "Connection: Keep-Alive\r\nContent-Type: text/html\r\n\r\n";

void BM_ParseHttpWriteHeader(benchmark::State& state) {
  for (auto _ : state) {
    int32_t status = 0;
    int32_t voStatus = 0;
    parseHttpWriteHeader(kResponseHead.data(), static_cast<int>(kResponseHead.size()), &status,
                         &voStatus);
    benchmark::DoNotOptimize(status + voStatus);
  }
}
BENCHMARK(BM_ParseHttpWriteHeader);

void BM_StreamResponseHead(benchmark::State& state) {
  ResponseScan scan{};
  for (auto _ : state) {
    scan.framing = FramingState{};
    StreamStep step = scanResponseBytes(scan, kResponseHead.data(), kResponseHead.size());
    bool ended = beginResponseBody(scan, false);
    benchmark::DoNotOptimize(step);
    benchmark::DoNotOptimize(ended);
  }
}
BENCHMARK(BM_StreamResponseHead);

// A private segment of one bucket with a real semaphore, installed as the process's own, and
// slot 0 of a one-slot worker; `config` null: no configuration published (version 0).
class FlushSegment {
 public:
  explicit FlushSegment(const ConfigInfo* config) {
    segment_ = shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
    sem_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (segment_ < 0 || sem_ < 0) return;
    semctl(sem_, 0, SETVAL, 1);
    base_ = shmat(segment_, nullptr, 0);
    shmctl(segment_, IPC_RMID, nullptr);
    auto* shared = static_cast<ConfigInfo*>(base_);
    bucket_ = reinterpret_cast<ResultStruct*>(static_cast<char*>(base_) + kConfigInfoSize);
    bucket_->semId = sem_;
    rememberSemaphore(0, sem_);  // as the creating process does: flushes use this one
    bucketNumber.store(0);
    if (config != nullptr) std::memcpy(shared, config, sizeof(ConfigInfo));
    static ConfigInfo none{};
    setConfigInfo(config != nullptr ? *config : none);
    shmConfig.store(shared);
    shmPtr.store(bucket_);
    createResultStruct(ServerModel::kOneSlotWorkers);
    reinitializeResult(slotResult(0), 1, kPartAll);
  }
  ~FlushSegment() {
    shmConfig.store(nullptr);
    shmPtr.store(nullptr);
    if (base_ != nullptr) shmdt(base_);
    if (sem_ >= 0) semctl(sem_, 0, IPC_RMID);
  }
  bool ready() const { return bucket_ != nullptr; }
  int semaphore() const { return sem_; }
  const ResultStruct& bucket() const { return *bucket_; }

 private:
  int segment_ = -1;
  int sem_ = -1;
  void* base_ = nullptr;
  ResultStruct* bucket_ = nullptr;
};

// One keep-alive request's counts as the hooks leave them: the three flags (every read and
// first write sets them), the global block, and with a configuration the request's site and
// one category, reached through the accessors that mark them.
void countOneRequest(bool configured) {
  WorkingResult& slot = slotResult(0);
  markAllUpdated(slot);
  countAdd(slot.globalCounters.requests, 1);
  countAdd(slot.globalCounters.bytesReceived, 300);
  countAdd(slot.globalCounters.bytesSent, 900);
  if (!configured) return;
  countAdd(siteBlock(slot, 1)->bytesSent, 900);
  RequestInfo request{};
  request.siteIndex = 1;
  request.numCategories = 1;
  countAdd(categoryBlock(slot, 1, request, 0)->requests, 1);
}

// One flush of slot 0 after one request's counts: `walk` and with or without a configuration.
void flushOnce(benchmark::State& state, SlotWalk walk, bool configured) {
  std::unique_ptr<ConfigInfo> typical = typicalConfig();
  typical->configVersion = 1;
  FlushSegment segment(configured ? typical.get() : nullptr);
  if (!segment.ready()) {
    state.SkipWithError("no System V objects");
    return;
  }
  int failed = 0;
  for (auto _ : state) {
    countOneRequest(configured);
    failed += flushSlotZero(BucketWait::kNoWait, walk) != 0 ? 1 : 0;
  }
  if (failed != 0) state.SkipWithError("the bucket's semaphore could not be taken");
  benchmark::DoNotOptimize(segment.bucket().globalCounters.requests);
}

// writeResult's walk: the whole record.
void BM_WriteResult(benchmark::State& state) { flushOnce(state, SlotWalk::kWholeRecord, true); }
BENCHMARK(BM_WriteResult);

void BM_WriteResultNoConfiguration(benchmark::State& state) {
  flushOnce(state, SlotWalk::kWholeRecord, false);
}
BENCHMARK(BM_WriteResultNoConfiguration);

// The serving thread's cadence flush: the changed blocks only.
void BM_CadenceFlush(benchmark::State& state) { flushOnce(state, SlotWalk::kChangedBlocks, true); }
BENCHMARK(BM_CadenceFlush);

void BM_CadenceFlushNoConfiguration(benchmark::State& state) {
  flushOnce(state, SlotWalk::kChangedBlocks, false);
}
BENCHMARK(BM_CadenceFlushNoConfiguration);

// What every flush pays whatever it walks: the semaphore taken and given back.
void BM_BucketSemaphore(benchmark::State& state) {
  FlushSegment segment(nullptr);
  if (!segment.ready()) {
    state.SkipWithError("no System V objects");
    return;
  }
  int failed = 0;
  for (auto _ : state) {
    failed += bucketTake(segment.semaphore(), BucketWait::kNoWait) != 0 ? 1 : 0;
    failed += bucketGive(segment.semaphore()) != 0 ? 1 : 0;
  }
  if (failed != 0) state.SkipWithError("the semaphore could not be taken");
}
BENCHMARK(BM_BucketSemaphore);

// One keep-alive request through the counting unit as the hooks call it (its start with the
// typical configuration's match, its response, the bytes sent), with the extension's counting
// off, on with one counting thread (plain adds), and on in a threaded worker: atomic adds into the
// shared copy (a thread past the pool; measured first, before the pool is mapped) and plain adds
// into the thread's own copy.
void countOneRequest(benchmark::State& state, bool extension, bool threaded,
                     bool ownCopies = false) {
  if (ownCopies && !mapThreadExtensions()) {
    state.SkipWithError("no pool of per-thread copies");
    return;
  }
  std::unique_ptr<ConfigInfo> typical = typicalConfig();
  createResultStruct(ServerModel::kOneSlotWorkers);
  WorkingResult& slot = slotResult(0);
  RequestInfo request{};
  const RequestText text{"shop.example.com", 16, "/shop/catalog/item.jsp?id=1234&lang=en", 38};
  extensionThreaded.store(threaded);
  extensionCounting.store(extension);
  for (auto _ : state) {
    countRequestStart(slot, request, *typical, text, false, true);
    countResponseStart(slot, &request, 2);
    countRequestBytesSent(slot, request, 900);
  }
  extensionCounting.store(false);
  benchmark::DoNotOptimize(slot.globalCounters.requests);
}
void BM_CountRequestExtensionOff(benchmark::State& state) { countOneRequest(state, false, false); }
BENCHMARK(BM_CountRequestExtensionOff);
void BM_CountRequestExtensionOneThread(benchmark::State& state) {
  countOneRequest(state, true, false);
}
BENCHMARK(BM_CountRequestExtensionOneThread);
void BM_CountRequestExtensionThreadedShared(benchmark::State& state) {
  countOneRequest(state, true, true);
}
BENCHMARK(BM_CountRequestExtensionThreadedShared);
void BM_CountRequestExtensionThreaded(benchmark::State& state) {
  countOneRequest(state, true, true, /*ownCopies=*/true);
}
BENCHMARK(BM_CountRequestExtensionThreaded);

// Keeps the figures to print them against their goals at the end.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const Run& run : runs) {
      if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
      nanos_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printGoals() const {
    struct Goal {
      const char* name;
      double nanos;
    };
    const Goal goals[] = {{"BM_ScanAndMatchTypical", 150},
                          {"BM_ScanAndMatchLargest", 1500},
                          {"BM_ScanAndMatchLargestAllSearched", 1500}};
    std::printf("\n%-34s %12s %10s %8s\n", "goal", "measured ns", "goal ns", "ratio");
    for (const Goal& goal : goals) {
      auto found = nanos_.find(goal.name);
      if (found == nanos_.end()) continue;
      std::printf("%-34s %12.1f %10.0f %8.2f %s\n", goal.name, found->second, goal.nanos,
                  found->second / goal.nanos, found->second <= goal.nanos ? "met" : "MISSED");
    }
    // The walk over every name and piece (the matcher before the index) beside the index,
    // measured in the same run.
    std::printf("\n%-34s %10s %10s %8s\n", "scan and match", "walk ns", "index ns", "ratio");
    for (const char* name : {"Typical", "Largest", "LargestAllSearched"}) {
      auto walk = nanos_.find(std::string("BM_WalkScanAndMatch") + name);
      auto index = nanos_.find(std::string("BM_ScanAndMatch") + name);
      if (walk == nanos_.end() || index == nanos_.end()) continue;
      std::printf("%-34s %10.1f %10.1f %8.2f\n", name, walk->second, index->second,
                  index->second / walk->second);
    }
    auto parse = nanos_.find("BM_ParseHttpHeader");
    auto typical = nanos_.find("BM_ScanAndMatchTypical");
    if (parse != nanos_.end() && typical != nanos_.end()) {
      std::printf("scan share of typical scan+match: %.2f\n", parse->second / typical->second);
    }
    // Per request: the whole-head scanners (first read and first write only) next to the
    // incremental ones (every byte of the head, split or not).
    const char* pairs[][2] = {{"BM_ParseHttpHeader", "BM_StreamRequestHead"},
                              {"BM_ParseHttpHeader", "BM_StreamRequestHeadIn4Reads"},
                              {"BM_ScanAndMatchTypical", "BM_StreamScanAndMatchTypical"},
                              {"BM_ParseHttpWriteHeader", "BM_StreamResponseHead"}};
    std::printf("\n%-26s %10s   %-30s %10s %8s\n", "whole-head scan", "ns", "incremental", "ns",
                "ratio");
    for (const auto& pair : pairs) {
      auto before = nanos_.find(pair[0]);
      auto after = nanos_.find(pair[1]);
      if (before == nanos_.end() || after == nanos_.end()) continue;
      std::printf("%-26s %10.1f   %-30s %10.1f %8.2f\n", pair[0], before->second, pair[1],
                  after->second, after->second / before->second);
    }
    std::printf(
        "framing state per connection slot: %zu bytes (kept per slot, not per descriptor)\n",
        sizeof(ConnectionState));
    // A one-slot worker's flush, spread over the REQUEST_INTERVAL (5) requests it follows; the
    // time floor (flush_cadence.h) lowers it further for a busy worker.
    std::printf("\n%-32s %10s %18s\n", "flush of slot 0", "ns", "ns per request / 5");
    for (const char* name : {"BM_WriteResult", "BM_WriteResultNoConfiguration", "BM_CadenceFlush",
                             "BM_CadenceFlushNoConfiguration", "BM_BucketSemaphore"}) {
      auto found = nanos_.find(name);
      if (found == nanos_.end()) continue;
      std::printf("%-32s %10.1f %18.1f\n", name, found->second, found->second / 5);
    }
    // The extension's share of one counted request, side by side in this run.
    auto off = nanos_.find("BM_CountRequestExtensionOff");
    for (const char* on : {"BM_CountRequestExtensionOneThread", "BM_CountRequestExtensionThreaded",
                           "BM_CountRequestExtensionThreadedShared"}) {
      auto found = nanos_.find(on);
      if (off == nanos_.end() || found == nanos_.end()) continue;
      const double added = found->second - off->second;
      std::printf("extension per request, %-34s %+7.1f ns (%.1f vs %.1f; goal <= 10 ns) %s\n", on,
                  added, found->second, off->second, added <= 10 ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> nanos_;
};

// What the per-thread extension copies hold resident in a threaded worker: `threads` threads
// (an Apache event child's ThreadsPerChild) each count the typical request into their own copy;
// mincore says which pages of the pool are backed.
void reportThreadCopiesMemory(int threads) {
  if (!mapThreadExtensions()) return;
  std::unique_ptr<ConfigInfo> typical = typicalConfig();
  createResultStruct(ServerModel::kThreadedWorkers);
  extensionThreaded.store(true);
  extensionCounting.store(true);
  const RequestText text{"shop.example.com", 16, "/shop/catalog/item.jsp?id=1234&lang=en", 38};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      RequestInfo request{};
      countRequestStart(slotResult(0), request, *typical, text, false, true);
      countResponseStart(slotResult(0), &request, 2);
    });
  }
  for (std::thread& worker : workers) worker.join();
  extensionCounting.store(false);
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t bytes = kThreadPoolBytes;
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(threadExtensionPool()), bytes, resident.data()) != 0) return;
  long backed = 0;
  for (unsigned char r : resident) backed += r & 1;
  std::printf(
      "\nper-thread extension copies, %d threads (%d claimed): %ld KiB resident of %zu KiB "
      "reserved (target <= 2048 KiB per worker, with the rest)\n",
      threads, threadExtensionCount(), backed * page / 1024, bytes / 1024);
}

}  // namespace
}  // namespace vostrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vostrel::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printGoals();
  vostrel::reportThreadCopiesMemory(25);
  benchmark::Shutdown();
  return 0;
}
