// bench_model.cc -- costs of the request path's model work, of one flush and of what the
// extension figures add to a counted request, printed with the goals they are measured against.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/counting/config_copy.h"
#include "common/counting/connection_state.h"
#include "common/counting/counting.h"
#include "common/counting/extension_counting.h"
#include "common/counting/flush.h"
#include "common/counting/http_scan.h"
#include "common/counting/http_stream.h"
#include "common/counting/request_counting.h"
#include "common/counting/result_ops.h"
#include "common/counting/site_match.h"
#include "common/counting/slot_table.h"
#include "common/layout/process_state.h"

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
// of the last site, and every section runs all six piece searches.
std::unique_ptr<ConfigInfo> largestConfig() {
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
        setSection(category.sections[j], {"/", "shop", "/cat", "alog/", "item", ".nomatch"}, true,
                   false);
      }
    }
  }
  return config;
}

void scanAndMatch(benchmark::State& state, std::unique_ptr<ConfigInfo> config) {
  setConfigInfo(*config);
  RequestInfo request{};
  for (auto _ : state) {
    ConfigView view;
    HeaderEntry entries[kHeaderEntries];
    parseHttpHeader(kRequest.data(), static_cast<int>(kRequest.size()), entries);
    getMatchWebSite(*view, request, entries[kHostEntry].start, entries[kHostEntry].length);
    if (request.siteIndex >= 0) {
      matchCategory(*view, entries[kUrlEntry].start, request, entries[kUrlEntry].length);
    }
    benchmark::DoNotOptimize(request);
  }
}

void BM_ParseHttpHeader(benchmark::State& state) {
  for (auto _ : state) {
    HeaderEntry entries[kHeaderEntries];
    parseHttpHeader(kRequest.data(), static_cast<int>(kRequest.size()), entries);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ParseHttpHeader);

void BM_ScanAndMatchTypical(benchmark::State& state) { scanAndMatch(state, typicalConfig()); }
BENCHMARK(BM_ScanAndMatchTypical);

void BM_ScanAndMatchLargest(benchmark::State& state) { scanAndMatch(state, largestConfig()); }
BENCHMARK(BM_ScanAndMatchLargest);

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

// One writeResult into a private segment with a real semaphore.
void BM_WriteResult(benchmark::State& state) {
  const int segment = shmget(IPC_PRIVATE, segmentSize(1), IPC_CREAT | 0600);
  const int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (segment < 0 || sem < 0) {
    state.SkipWithError("no System V objects");
    return;
  }
  semctl(sem, 0, SETVAL, 1);
  void* base = shmat(segment, nullptr, 0);
  shmctl(segment, IPC_RMID, nullptr);
  auto* config = static_cast<ConfigInfo*>(base);
  auto* bucket = reinterpret_cast<ResultStruct*>(static_cast<char*>(base) + kConfigInfoSize);
  bucket->semId = sem;
  std::unique_ptr<ConfigInfo> typical = typicalConfig();
  std::memcpy(config, typical.get(), sizeof(ConfigInfo));
  setConfigInfo(*typical);
  shmConfig.store(config);
  shmPtr.store(bucket);
  createResultStruct(ServerModel::kOneSlotWorkers);
  WorkingResult& slot = slotResult(0);
  for (auto _ : state) {
    countAdd(slot.globalCounters.requests, 1);
    countAdd(slot.siteCounters[1].bytesSent, 900);
    countAdd(slot.categoryCounters[1][0].requests, 1);
    slot.globalUpdated = slot.siteUpdated = slot.categoryUpdated = 1;
    writeResult();
  }
  benchmark::DoNotOptimize(bucket->globalCounters.requests);
  shmConfig.store(nullptr);
  shmPtr.store(nullptr);
  shmdt(base);
  semctl(sem, 0, IPC_RMID);
}
BENCHMARK(BM_WriteResult);

// One keep-alive request through the counting unit as the hooks call it (its start with the
// typical configuration's match, its response, the bytes sent), with the extension's counting
// off, on with one counting thread (plain adds) and on with atomic adds (threaded workers).
void countOneRequest(benchmark::State& state, bool extension, bool threaded) {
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
void BM_CountRequestExtensionThreaded(benchmark::State& state) {
  countOneRequest(state, true, true);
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
    const Goal goals[] = {{"BM_ScanAndMatchTypical", 300}, {"BM_ScanAndMatchLargest", 3000}};
    std::printf("\n%-26s %12s %10s %8s\n", "goal", "measured ns", "goal ns", "ratio");
    for (const Goal& goal : goals) {
      auto found = nanos_.find(goal.name);
      if (found == nanos_.end()) continue;
      std::printf("%-26s %12.1f %10.0f %8.2f %s\n", goal.name, found->second, goal.nanos,
                  found->second / goal.nanos, found->second <= goal.nanos ? "met" : "MISSED");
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
    // The extension's share of one counted request, side by side in this run.
    auto off = nanos_.find("BM_CountRequestExtensionOff");
    for (const char* on :
         {"BM_CountRequestExtensionOneThread", "BM_CountRequestExtensionThreaded"}) {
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

}  // namespace
}  // namespace vostrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vostrel::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printGoals();
  benchmark::Shutdown();
  return 0;
}
