// http2_test_frames.h -- builds HTTP/2 frames and HPACK blocks for the tests, and records what a
// connection reports as lines of text, checking the stream index contract as it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/http2/http2_connection.h"

namespace vostrel::http2test {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& text) {
  Bytes bytes;
  int high = -1;
  for (char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// --- HPACK, plain strings ---------------------------------------------------------------------

inline void putInteger(Bytes& out, uint8_t first, int prefixBits, uint64_t value) {
  uint64_t max = (uint64_t{1} << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<uint8_t>(first | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

inline void putString(Bytes& out, const std::string& s) {
  putInteger(out, 0, 7, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A literal with a new name, with incremental indexing or without.
inline Bytes literal(const std::string& name, const std::string& value, bool indexed = false) {
  Bytes out{static_cast<uint8_t>(indexed ? 0x40 : 0x00)};
  putString(out, name);
  putString(out, value);
  return out;
}

inline Bytes indexed(uint64_t index) {
  Bytes out;
  putInteger(out, 0x80, 7, index);
  return out;
}

inline Bytes sizeUpdate(uint64_t size) {
  Bytes out;
  putInteger(out, 0x20, 5, size);
  return out;
}

// --- Frames -------------------------------------------------------------------------------------

enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPrio = 0x20 };

inline Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes out{static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n),
            type,
            flags,
            static_cast<uint8_t>(stream >> 24),
            static_cast<uint8_t>(stream >> 16),
            static_cast<uint8_t>(stream >> 8),
            static_cast<uint8_t>(stream)};
  return out + payload;
}

inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes settings(const std::vector<std::pair<uint16_t, uint32_t>>& items) {
  Bytes payload;
  for (auto [id, value] : items) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    payload += be32(value);
  }
  return frame(kSettings, 0, 0, payload);
}

inline Bytes settingsAck() { return frame(kSettings, kAck, 0, {}); }

inline Bytes preface() {
  std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return Bytes(p.begin(), p.end());
}

// A request block: :method, :scheme https, :path, :authority (each a plain literal).
inline Bytes requestBlock(const std::string& method, const std::string& authority,
                          const std::string& path) {
  return literal(":method", method) + indexed(7) + literal(":path", path) +
         literal(":authority", authority);
}

inline Bytes statusBlock(const std::string& status) { return literal(":status", status); }

// --- Recording ----------------------------------------------------------------------------------

inline const char* sideName(Http2Side side) { return side == Http2Side::kClient ? "c" : "s"; }

inline std::string streamName(uint32_t id, uint16_t index) {
  return std::to_string(id) + "#" + (index == kHttp2NoIndex ? "-" : std::to_string(index));
}

inline std::string fieldsText(const Http2RequestFields& f) {
  auto text = [](const char* p, uint16_t n, bool cut) {
    return p == nullptr ? std::string("(none)") : std::string(p, n) + (cut ? "(cut)" : "");
  };
  return text(f.method, f.methodLength, f.methodCut) + " " +
         text(f.authority, f.authorityLength, f.authorityCut) +
         (f.authorityFromHost ? "(host)" : "") + " " + text(f.path, f.pathLength, f.pathCut);
}

// What a connection reported, one line per event, with the index contract checked: an index
// comes with a new stream while free, is used with that stream's id only, and is free again
// after streamClosed.
struct Recorder {
  std::vector<std::string> lines;
  std::map<uint16_t, uint32_t> open;  // index -> stream id, as the events told
  uint64_t bytes[2] = {0, 0};
  int bytesOnlyEvents = 0;
  bool eventAfterBytesOnly = false;

  void add(const std::string& line) {
    if (bytesOnlyEvents > 0) eventAfterBytesOnly = true;
    lines.push_back(line);
  }

  void opened(uint32_t id, uint16_t index) {
    EXPECT_LT(index, kHttp2Streams);
    EXPECT_EQ(open.count(index), 0u) << "index " << index << " given twice";
    open[index] = id;
  }

  void uses(uint32_t id, uint16_t index) {
    if (index == kHttp2NoIndex) {
      for (auto& [i, openId] : open) EXPECT_NE(openId, id) << "stream " << id << " lost its index";
      return;
    }
    auto it = open.find(index);
    ASSERT_NE(it, open.end()) << "index " << index << " used while free";
    EXPECT_EQ(it->second, id) << "index " << index;
  }

  // Consecutive byte lines of one stream and side merged: cuts change how bytes are split.
  std::vector<std::string> merged() const {
    std::vector<std::string> out;
    std::string lastKey;
    uint64_t sum = 0;
    auto flush = [&] {
      if (!lastKey.empty()) out.push_back(lastKey + " " + std::to_string(sum));
      lastKey.clear();
      sum = 0;
    };
    for (const std::string& line : lines) {
      if (line.rfind("bytes ", 0) == 0) {
        std::string key = line.substr(0, line.rfind(' '));
        if (key != lastKey) flush();
        lastKey = key;
        sum += std::stoull(line.substr(line.rfind(' ') + 1));
      } else {
        flush();
        out.push_back(line);
      }
    }
    flush();
    return out;
  }

  // Lines other than bytes.
  std::vector<std::string> heads() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.rfind("bytes ", 0) != 0) out.push_back(line);
    }
    return out;
  }
};

inline Recorder& rec(void* context) { return *static_cast<Recorder*>(context); }

inline const Http2Events kRecordingEvents = {
    [](void* ctx, const Http2RequestHead& h) {
      rec(ctx).opened(h.streamId, h.index);
      rec(ctx).add("request " + streamName(h.streamId, h.index) + " " + fieldsText(h.fields) +
                   (h.endStream ? " end" : ""));
    },
    [](void* ctx, const Http2ResponseHead& h) {
      rec(ctx).uses(h.streamId, h.index);
      rec(ctx).add("response " + streamName(h.streamId, h.index) + " " + std::to_string(h.status) +
                   " vo=" + std::to_string(h.voStatus) + (h.interim ? " interim" : "") +
                   (h.endStream ? " end" : ""));
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index, uint32_t bytes) {
      rec(ctx).uses(id, index);
      EXPECT_GT(bytes, 0u);
      rec(ctx).bytes[static_cast<int>(from)] += bytes;
      rec(ctx).add(std::string("bytes ") + sideName(from) + " " + streamName(id, index) + " " +
                   std::to_string(bytes));
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index) {
      rec(ctx).uses(id, index);
      rec(ctx).add(std::string("end ") + sideName(from) + " " + streamName(id, index));
    },
    [](void* ctx, Http2Side from, uint32_t id, uint16_t index, uint32_t code) {
      rec(ctx).uses(id, index);
      rec(ctx).add(std::string("reset ") + sideName(from) + " " + streamName(id, index) + " " +
                   std::to_string(code));
    },
    [](void* ctx, uint32_t id, uint16_t index) {
      rec(ctx).uses(id, index);
      rec(ctx).open.erase(index);
      rec(ctx).add("closed " + streamName(id, index));
    },
    [](void* ctx, const Http2PushPromise& p) {
      rec(ctx).uses(p.streamId, p.index);
      rec(ctx).opened(p.promisedId, p.promisedIndex);
      rec(ctx).add("push " + streamName(p.streamId, p.index) + " promised " +
                   streamName(p.promisedId, p.promisedIndex) + " " + fieldsText(p.fields));
    },
    [](void* ctx, Http2Side from, uint32_t last, uint32_t code) {
      rec(ctx).add(std::string("goaway ") + sideName(from) + " " + std::to_string(last) + " " +
                   std::to_string(code));
    },
    [](void* ctx, Http2Failure why) {
      rec(ctx).add("bytesonly " + std::to_string(static_cast<int>(why)));
      ++rec(ctx).bytesOnlyEvents;
    },
};

// One direction's bytes, fed as one piece or cut.
struct Chunk {
  Http2Side side;
  Bytes bytes;
};

// Feeds each chunk in pieces ending at the given offsets within it; each piece is its own
// exact-size copy, so a read past it shows under ASan.
inline void feedCut(Http2Connection& c, Recorder& r, Http2Side side, const Bytes& bytes,
                    const std::vector<size_t>& cuts) {
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    if (end <= from) continue;
    Bytes piece(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(end));
    http2Feed(c, side, piece.data(), piece.size(), kRecordingEvents, &r);
    from = end;
  }
}

inline void feed(Http2Connection& c, Recorder& r, Http2Side side, const Bytes& bytes) {
  feedCut(c, r, side, bytes, {});
}

// A recorded connection: its chunks, and the HTTP2-Settings value when it began by Upgrade.
struct Flight {
  std::vector<Chunk> chunks;
  bool upgraded = false;
  std::string upgradeSettings;
};

inline Flight readFlight(const std::string& path) {
  Flight f;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("upgrade ", 0) == 0) {
      f.upgraded = true;
      f.upgradeSettings = line.substr(8);
      continue;
    }
    Http2Side side = line[0] == 'c' ? Http2Side::kClient : Http2Side::kServer;
    f.chunks.push_back({side, fromHex(line.substr(2))});
  }
  return f;
}

}  // namespace vostrel::http2test
