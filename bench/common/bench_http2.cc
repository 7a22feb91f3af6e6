// bench_http2.cc -- what reading HTTP/2 costs: a browser's page load over one connection
// (headless Chromium against Debian's nginx, recorded: 8 requests, their responses and bodies),
// the first request and response heads of a connection alone (empty tables, every field a
// Huffman literal), and beside them the same page as HTTP/1.1. Items are requests.
//
// The instructions are counted under callgrind with the functions named below, each run a
// fixed number of times:
//   valgrind --tool=callgrind --toggle-collect='*http2PageOnce*' BUILD/bench/common/bench_http2
//       --benchmark_filter=Page --benchmark_min_time=0.01
// then the collected instructions divided by the calls of http2PageOnce (callgrind's calls=
// lines). Measured (GCC 12, RelWithDebInfo): 89,021 a page, 11.1 thousand a request with its
// response and body; 29,465 for the first heads with their empty tables. The same page as
// HTTP/1.1 (BM_Http1SamePage, http1PageOnce): 16,835, 2.1 thousand a request -- HTTP/2 decodes
// every field a table keeps, where HTTP/1 steps over the lines it does not read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"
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

// The same page as HTTP/1.1 on one keep-alive connection, for comparison: the same request
// and response fields and body sizes, read by the HTTP/1 scanners.
std::string http1Request(const std::string& path, bool page) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:18473\r\n";
  r += "sec-ch-ua: \"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"156\"\r\nsec-ch-ua-mobile: ?0\r\n"
       "sec-ch-ua-platform: \"Linux\"\r\n";
  r += "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "HeadlessChrome/156.0.0.0 Safari/537.36\r\n";
  r +=
      page
          ? "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,"
            "image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
            "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
            "Sec-Fetch-Dest: document\r\n"
          : "Accept: image/jxl,image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8\r\n"
            "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
            "Referer: https://127.0.0.1:18473/page.html\r\n";
  r += "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-US,en;q=0.9\r\n"
       "Priority: u=2, i\r\nConnection: keep-alive\r\n\r\n";
  return r;
}

std::string http1Response(int status, size_t length) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                  "\r\nServer: nginx/1.22.1\r\nDate: Mon, 04 Jan 2027 09:43:06 GMT\r\n"
                  "Content-Type: image/png\r\nContent-Length: " +
                  std::to_string(length) +
                  "\r\nLast-Modified: Mon, 04 Jan 2027 09:43:06 GMT\r\nConnection: keep-alive\r\n"
                  "ETag: \"6b3b69aa-7d0\"\r\nAccept-Ranges: bytes\r\n\r\n";
  return r + std::string(length, 'b');
}

struct Http1Page {
  std::vector<std::string> requests;
  std::vector<std::string> responses;
};

Http1Page http1Page() {
  Http1Page p;
  const char* paths[] = {"/page.html", "/img1.png", "/img2.png",    "/img3.png",
                         "/img4.png",  "/img5.png", "/nothere.png", "/favicon.ico"};
  const size_t lengths[] = {190, 2000, 4000, 6000, 8000, 10000, 555, 555};
  for (int i = 0; i < 8; ++i) {
    p.requests.push_back(http1Request(paths[i], i == 0));
    p.responses.push_back(http1Response(i < 6 ? 200 : 404, lengths[i]));
  }
  return p;
}

__attribute__((noinline)) void http1PageOnce(vostrel::RequestScan& request,
                                             vostrel::ResponseScan& response, const Http1Page& p,
                                             Tally& tally) {
  request = vostrel::RequestScan{};
  response = vostrel::ResponseScan{};
  for (size_t i = 0; i < p.requests.size(); ++i) {
    const char* at = p.requests[i].data();
    size_t left = p.requests[i].size();
    while (left > 0) {
      vostrel::StreamStep step = vostrel::scanRequestBytes(request, at, left);
      at += step.consumed;
      left -= step.consumed;
      if (step.event == vostrel::StreamEvent::kRequestReady) {
        tally.requests += vostrel::scannedRequest(request).url != nullptr ? 1 : 0;
      }
    }
    at = p.responses[i].data();
    left = p.responses[i].size();
    while (left > 0) {
      vostrel::StreamStep step = vostrel::scanResponseBytes(response, at, left);
      at += step.consumed;
      left -= step.consumed;
      if (step.event == vostrel::StreamEvent::kResponseHead && response.status >= 200) {
        tally.responses += 1;
        vostrel::beginResponseBody(response, false);
      }
    }
  }
}

void BM_Http1SamePage(benchmark::State& state) {
  Http1Page page = http1Page();
  auto request = std::make_unique<vostrel::RequestScan>();
  auto response = std::make_unique<vostrel::ResponseScan>();
  Tally tally;
  for (auto _ : state) {
    http1PageOnce(*request, *response, page, tally);
    benchmark::DoNotOptimize(tally);
  }
  if (tally.requests != 8 * static_cast<uint64_t>(state.iterations()) ||
      tally.responses != tally.requests) {
    state.SkipWithError("the page was not read whole");
  }
  state.SetItemsProcessed(static_cast<int64_t>(tally.requests));
}
BENCHMARK(BM_Http1SamePage);

}  // namespace

BENCHMARK_MAIN();
