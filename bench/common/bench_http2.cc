// bench_http2.cc -- what reading HTTP/2 costs: a browser's page load over one connection
// (headless Chromium against Debian's nginx, recorded: 8 requests, their responses and bodies),
// and the first request and response heads of a connection alone (empty tables, every field a
// Huffman literal). Items are requests.
//
// The instructions are counted under callgrind with the functions named below, each run a
// fixed number of times:
//   valgrind --tool=callgrind --toggle-collect='*http2PageOnce*' BUILD/bench/common/bench_http2
//       --benchmark_filter=Page --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/http2/http2_connection.h"

namespace {

using vostrel::Http2Side;

struct Chunk {
  Http2Side side;
  std::vector<uint8_t> bytes;
};

std::vector<Chunk> load(const char* name) {
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/tests/common/http2_flights/" + name);
  if (!in) std::abort();
  std::vector<Chunk> chunks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line[0] != 'c' && line[0] != 's')) continue;
    Chunk c{line[0] == 'c' ? Http2Side::kClient : Http2Side::kServer, {}};
    for (size_t i = 2; i + 1 < line.size(); i += 2) {
      c.bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// What a caller does with the events: little, as the shim's counting is measured elsewhere.
struct Tally {
  uint64_t requests = 0;
  uint64_t responses = 0;
  uint64_t bytes = 0;
};

const vostrel::Http2Events kEvents = {
    [](void* c, const vostrel::Http2RequestHead& h) {
      static_cast<Tally*>(c)->requests += h.fields.pathLength != 0 ? 1 : 0;
    },
    [](void* c, const vostrel::Http2ResponseHead& h) {
      static_cast<Tally*>(c)->responses += h.status != 0 ? 1 : 0;
    },
    [](void* c, Http2Side, uint32_t, uint16_t, uint32_t bytes) {
      static_cast<Tally*>(c)->bytes += bytes;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// One connection's reads, from its start.
__attribute__((noinline)) void http2PageOnce(vostrel::Http2Connection& c,
                                             const std::vector<Chunk>& chunks, Tally& tally) {
  vostrel::http2Start(c);
  for (const Chunk& chunk : chunks) {
    vostrel::http2Feed(c, chunk.side, chunk.bytes.data(), chunk.bytes.size(), kEvents, &tally);
  }
}

void BM_Http2ChromiumPage(benchmark::State& state) {
  std::vector<Chunk> chunks = load("chromium_nginx.txt");
  auto c = std::make_unique<vostrel::Http2Connection>();
  Tally tally;
  for (auto _ : state) {
    http2PageOnce(*c, chunks, tally);
    benchmark::DoNotOptimize(tally);
  }
  if (vostrel::http2BytesOnly(*c) ||
      tally.requests != 8 * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the page was not read whole");
  }
  state.SetItemsProcessed(static_cast<int64_t>(tally.requests));
}
BENCHMARK(BM_Http2ChromiumPage);

// The first heads (read by http2PageOnce too: two functions of one body would be folded into
// one): the reads up to the server's that holds the first response head -- the
// client's preface, SETTINGS, WINDOW_UPDATE and first HEADERS, the server's SETTINGS, the first
// response's HEADERS and the page's body that came in the same read.
void BM_Http2FirstHeads(benchmark::State& state) {
  std::vector<Chunk> all = load("chromium_nginx.txt");
  // Up to and including the server's read that holds the first response head.
  std::vector<Chunk> first;
  {
    auto probe = std::make_unique<vostrel::Http2Connection>();
    vostrel::http2Start(*probe);
    Tally t;
    for (const Chunk& chunk : all) {
      first.push_back(chunk);
      vostrel::http2Feed(*probe, chunk.side, chunk.bytes.data(), chunk.bytes.size(), kEvents, &t);
      if (t.responses > 0) break;
    }
  }
  auto c = std::make_unique<vostrel::Http2Connection>();
  Tally tally;
  for (auto _ : state) {
    http2PageOnce(*c, first, tally);
    benchmark::DoNotOptimize(tally);
  }
  if (tally.requests != static_cast<uint64_t>(state.iterations()) ||
      tally.responses != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not one request and one response a run");
  }
  state.SetItemsProcessed(static_cast<int64_t>(tally.requests));
}
BENCHMARK(BM_Http2FirstHeads);

}  // namespace

BENCHMARK_MAIN();
