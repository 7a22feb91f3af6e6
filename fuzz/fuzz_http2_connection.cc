// fuzz_http2_connection.cc -- whole HTTP/2 connections, both directions, over arbitrary bytes
// cut at arbitrary places: no read outside a piece, fields inside their bounds, the stream index
// contract kept, every byte reported once while the connection is followed, and the same events
// however the bytes were cut.
//
// Input: two bytes that seed the cuts, one byte of options (bit 0: start after an Upgrade), then
// records, each a header byte (bit 7: from the server; bits 0-6: length - 1) and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http2/http2_connection.h"

namespace {

using vostrel::Http2Connection;
using vostrel::Http2Side;

// A failed property names itself before the abort.
#define check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

struct Record {
  Http2Side side;
  const uint8_t* data;
  size_t size;
};

// What the events told, as text; byte counts merged per stream and side, since cuts change how
// they are split.
struct Trace {
  std::string text;
  std::string bytesKey;
  uint64_t bytesRun = 0;
  uint64_t bytes[2] = {0, 0};
  std::map<uint16_t, uint32_t> open;
  bool bytesOnly = false;

  void flushBytes() {
    if (!bytesKey.empty()) text += bytesKey + std::to_string(bytesRun) + "\n";
    bytesKey.clear();
    bytesRun = 0;
  }
  void line(const std::string& s) {
    check(!bytesOnly);  // nothing after the switch to bytes only
    flushBytes();
    text += s + "\n";
  }
  void uses(uint32_t id, uint16_t index) {
    if (index == vostrel::kHttp2NoIndex) {
      for (auto& [i, openId] : open) check(openId != id);
      return;
    }
    auto it = open.find(index);
    check(it != open.end() && it->second == id);
  }
  void opened(uint32_t id, uint16_t index) {
    check(index < vostrel::kHttp2Streams && open.count(index) == 0 && id != 0);
    open[index] = id;
  }
};

Trace& trace(void* context) { return *static_cast<Trace*>(context); }

std::string fields(const vostrel::Http2RequestFields& f) {
  auto one = [](const char* p, uint16_t n, int bound, bool cut) {
    if (p == nullptr) return std::string("-");
    check(n <= bound && (!cut || n == bound));
    return std::string(p, n) + (cut ? "~" : "");
  };
  return one(f.method, f.methodLength, vostrel::kHttp2MethodBound, f.methodCut) + " " +
         one(f.authority, f.authorityLength, vostrel::kHttp2AuthorityBound, f.authorityCut) +
         (f.authorityFromHost ? "h " : " ") +
         one(f.path, f.pathLength, vostrel::kHttp2PathBound, f.pathCut);
}

const vostrel::Http2Events kEvents = {
    [](void* ctx, const vostrel::Http2RequestHead& h) {
      trace(ctx).opened(h.streamId, h.index);
      trace(ctx).line("req " + std::to_string(h.streamId) + "#" + std::to_string(h.index) + " " +
                      fields(h.fields) + (h.endStream ? " e" : ""));
    },
    [](void* ctx, const vostrel::Http2ResponseHead& h) {
      trace(ctx).uses(h.streamId, h.index);
      check(h.status >= 0 && h.status <= 999);
      trace(ctx).line("resp " + std::to_string(h.streamId) + " " + std::to_string(h.status) + " " +
                      std::to_string(h.voStatus) + (h.interim ? " i" : "") +
                      (h.endStream ? " e" : ""));
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index, uint32_t bytes) {
      Trace& t = trace(ctx);
      check(!t.bytesOnly && bytes > 0);
      t.uses(id, index);
      t.bytes[static_cast<int>(from)] += bytes;
      std::string key =
          "bytes " + std::to_string(static_cast<int>(from)) + " " + std::to_string(id) + " ";
      if (key != t.bytesKey) t.flushBytes();
      t.bytesKey = key;
      t.bytesRun += bytes;
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index) {
      trace(ctx).uses(id, index);
      check(index != vostrel::kHttp2NoIndex);
      trace(ctx).line("end " + std::to_string(static_cast<int>(from)) + " " + std::to_string(id));
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index, uint32_t code) {
      trace(ctx).uses(id, index);
      trace(ctx).line("rst " + std::to_string(static_cast<int>(from)) + " " + std::to_string(id) +
                      " " + std::to_string(code));
    },
    [](void* ctx, uint32_t id, uint16_t index) {
      trace(ctx).uses(id, index);
      trace(ctx).open.erase(index);
      trace(ctx).line("closed " + std::to_string(id));
    },
    [](void* ctx, const vostrel::Http2PushPromise& p) {
      trace(ctx).uses(p.streamId, p.index);
      trace(ctx).opened(p.promisedId, p.promisedIndex);
      trace(ctx).line("push " + std::to_string(p.streamId) + " " + std::to_string(p.promisedId) +
                      " " + fields(p.fields));
    },
    [](void* ctx, Http2Side from, uint32_t last, uint32_t code) {
      trace(ctx).line("goaway " + std::to_string(static_cast<int>(from)) + " " +
                      std::to_string(last) + " " + std::to_string(code));
    },
    [](void* ctx, vostrel::Http2Failure why) {
      trace(ctx).line("bytesonly " + std::to_string(static_cast<int>(why)));
      trace(ctx).bytesOnly = true;
    },
};

// Runs the records, each cut into pieces of 1 to 32 bytes by the seed (whole when it is 0),
// every piece its own exact-size heap copy.
std::string run(const std::vector<Record>& records, bool upgraded, uint16_t seed) {
  auto connection = std::make_unique<Http2Connection>();
  Trace t;
  if (upgraded) {
    vostrel::http2StartUpgraded(*connection, nullptr, 0);
    t.opened(1, 0);
  } else {
    vostrel::http2Start(*connection);
  }
  uint64_t fed[2] = {0, 0};
  uint32_t state = seed;
  for (const Record& r : records) {
    fed[static_cast<int>(r.side)] += r.size;
    for (size_t at = 0; at < r.size;) {
      size_t piece = r.size - at;
      if (seed != 0) {
        state = state * 1103515245U + 12345U;
        piece = std::min<size_t>(piece, 1 + ((state >> 16) % 32));
      }
      std::vector<uint8_t> copy(r.data + at, r.data + at + piece);
      vostrel::http2Feed(*connection, r.side, copy.data(), copy.size(), kEvents, &t);
      at += piece;
    }
  }
  t.flushBytes();
  bool bytesOnly = vostrel::http2BytesOnly(*connection);
  check(bytesOnly == t.bytesOnly);
  check(t.bytes[0] <= fed[0] && t.bytes[1] <= fed[1]);
  if (!bytesOnly) {
    for (int side = 0; side < 2; ++side) {
      check(t.bytes[side] +
                vostrel::http2UnreportedBytes(*connection, static_cast<Http2Side>(side)) ==
            fed[side]);
    }
  }
  check(vostrel::http2OpenStreams(*connection) == static_cast<int>(t.open.size()));
  for (auto& [index, id] : t.open) {
    check(vostrel::http2StreamId(*connection, index) == id);
    check(vostrel::http2StreamIndex(*connection, id) == index);
  }
  return t.text;
}

// A frame that breaks the connection may have had bytes reported, or not, as the cuts fell:
// the byte lines just before the switch to bytes only are left out of the comparison.
std::string comparable(const std::string& text) {
  size_t end = text.find("bytesonly ");
  if (end == std::string::npos) return text;
  size_t cut = end;
  while (cut > 0) {
    size_t start = text.rfind('\n', cut - 2);
    start = start == std::string::npos ? 0 : start + 1;
    if (text.compare(start, 6, "bytes ") != 0) break;
    cut = start;
  }
  return text.substr(0, cut) + text.substr(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto seed = static_cast<uint16_t>(data[0] | (data[1] << 8));
  bool upgraded = (data[2] & 1) != 0;
  std::vector<Record> records;
  for (size_t at = 3; at < size;) {
    uint8_t header = data[at++];
    size_t length = std::min<size_t>((header & 0x7F) + 1u, size - at);
    records.push_back(
        {(header & 0x80) != 0 ? Http2Side::kServer : Http2Side::kClient, data + at, length});
    at += length;
  }
  std::string whole = comparable(run(records, upgraded, 0));
  std::string cut = comparable(run(records, upgraded, seed == 0 ? 1 : seed));
  if (whole != cut) std::fprintf(stderr, "whole:\n%s\ncut:\n%s\n", whole.c_str(), cut.c_str());
  check(whole == cut);
  return 0;
}
