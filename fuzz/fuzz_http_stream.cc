// fuzz_http_stream.cc -- the incremental framing scanners over arbitrary bytes cut at
// arbitrary places: no read outside a piece, progress on every step, fields inside their
// bounds, and the same requests and responses however the bytes were cut.
//
// Input: two bytes that seed the cuts, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"

namespace {

using vostrel::StreamEvent;
using vostrel::StreamStep;

void check(bool ok) {
  if (!ok) std::abort();
}

// Piece lengths from a small generator: 1 to 64 bytes, or everything when the seed is 0.
std::vector<size_t> cutsOf(uint16_t seed, size_t size) {
  std::vector<size_t> cuts;
  if (seed == 0) return cuts;
  uint32_t state = seed;
  for (size_t at = 0;;) {
    state = state * 1103515245U + 12345U;
    at += 1 + ((state >> 16) % 64);
    if (at >= size) break;
    cuts.push_back(at);
  }
  return cuts;
}

// Each piece as its own exact-size heap copy, so a read past it is caught.
template <class Scan, class OnEvent>
void feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Scan step,
          OnEvent onEvent) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(size);
  for (size_t end : ends) {
    std::vector<char> piece(data + from, data + end);
    const char* at = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      StreamStep s = step(at, left);
      check(s.consumed <= left);
      if (s.event == StreamEvent::kNone) check(s.consumed == left);
      at += s.consumed;
      left -= s.consumed;
      if (s.event != StreamEvent::kNone) onEvent(s.event);  // kNone only marks a piece's end
    }
    from = end;
  }
}

std::string requestTrace(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
  vostrel::RequestScan scan{};
  std::string trace;
  feed(
      data, size, cuts,
      [&](const char* p, size_t n) { return vostrel::scanRequestBytes(scan, p, n); },
      [&](StreamEvent event) {
        // Where scanning stops is in the final state: a whole head may reach it without
        // the event the byte-wise path reports.
        if (event == StreamEvent::kBytesOnly) return;
        trace += static_cast<char>('0' + static_cast<int>(event));
        if (event != StreamEvent::kRequestReady) return;
        vostrel::ScannedRequest r = vostrel::scannedRequest(scan);
        check(r.urlLength >= 0 && r.urlLength <= vostrel::kUrlBound);
        check(r.hostLength >= 0 && r.hostLength <= vostrel::kHostBound);
        if (r.url != nullptr) trace.append(r.url, static_cast<size_t>(r.urlLength));
        trace += '|';
        if (r.host != nullptr) trace.append(r.host, static_cast<size_t>(r.hostLength));
        trace += r.urlCut ? 'c' : '-';
        trace += r.headTooLong ? 'l' : '-';
        trace += r.isHead ? 'h' : '-';
      });
  trace += vostrel::requestBytesOnly(scan) ? 'B' : '.';
  return trace;
}

std::string responseTrace(const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                          bool heads) {
  vostrel::ResponseScan scan{};
  std::string trace;
  feed(
      data, size, cuts,
      [&](const char* p, size_t n) { return vostrel::scanResponseBytes(scan, p, n); },
      [&](StreamEvent event) {
        trace += static_cast<char>('0' + static_cast<int>(event));
        if (event != StreamEvent::kResponseHead) return;
        trace += std::to_string(scan.status) + "/" + std::to_string(scan.voStatus) + ";";
        if (scan.status >= 200 && vostrel::beginResponseBody(scan, heads)) trace += 'e';
      });
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto seed = static_cast<uint16_t>(data[0] | (data[1] << 8));
  data += 2;
  size -= 2;
  std::vector<size_t> cuts = cutsOf(seed, size);
  std::string split = requestTrace(data, size, cuts);
  std::string whole = requestTrace(data, size, {});
  if (split != whole) std::fprintf(stderr, "split %s\nwhole %s\n", split.c_str(), whole.c_str());
  check(split == whole);
  bool heads = (seed & 1) != 0;
  check(responseTrace(data, size, cuts, heads) == responseTrace(data, size, {}, heads));
  return 0;
}
