// http2_hpack_diff_test.cc -- the HPACK decoder against an independent encoder, libnghttp2's
// deflater: random header sets (kept names among others, repeated values so the table is used,
// values cut at their bounds, every byte value so every Huffman code is used), random table
// sizes and size updates, each block fed in random pieces. The decoder must keep exactly the
// fields the set had, and its table must have the deflater's size and number of entries.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/http2/hpack.h"

namespace vostrel {
namespace {

struct Field {
  std::string name;
  std::string value;
  bool neverIndex;
};

struct DiffCase {
  const char* name;
  bool responses;                    // the server's context (and the names responses carry)
  std::vector<uint32_t> tableSizes;  // the encoder's sizes, changed now and then
  uint32_t limit;                    // what the receiver advertised
  uint32_t longValueEvery;           // one value in this many is 900 to 1,500 bytes long
  bool capsReachable;                // the table can outgrow the entry or ring caps
  uint32_t seeds;
  uint32_t blocks;
};

void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.name; }

const DiffCase kCases[] = {
    {"Requests4096", false, {4096}, 4096, 0, false, 6, 400},
    {"RequestsChangingSizes", false, {4096, 0, 100, 512, 2048, 4096, 1}, 4096, 0, false, 6, 400},
    {"RequestsTinyTables", false, {64, 128, 256, 33, 0}, 4096, 0, false, 6, 400},
    {"RequestsLongValues", false, {4096, 3000}, 4096, 5, false, 4, 300},
    {"Responses4096", true, {4096, 1024, 4096}, 4096, 0, false, 6, 400},
    {"RequestsBigTable", false, {65536, 16384}, 65536, 12, true, 4, 300},
    {"ResponsesBigTable", true, {65536}, 65536, 0, true, 4, 300},
};

constexpr const char* kKeptNames[] = {":method", ":path",   ":authority",
                                      "host",    ":status", "vo-status"};
constexpr const char* kOtherNames[] = {
    ":scheme",        "user-agent", "accept",       "accept-encoding", "cookie",
    "content-type",   "date",       "etag",         "server",          "cache-control",
    "content-length", "referer",    "x-request-id", "location",        "set-cookie"};

class Generator {
 public:
  explicit Generator(uint32_t seed, const DiffCase& c) : random_(seed), case_(c) {}

  std::vector<Field> headerSet() {
    std::vector<Field> set;
    size_t count = 1 + pick(16);
    for (size_t i = 0; i < count; ++i) {
      Field f;
      f.name = name();
      f.value = value(f.name);
      f.neverIndex = pick(10) == 0;
      set.push_back(f);
    }
    return set;
  }

  // A new table size, now and then.
  bool sizeChange(uint32_t* size) {
    if (case_.tableSizes.size() < 2 || pick(12) != 0) return false;
    *size = case_.tableSizes[pick(case_.tableSizes.size())];
    return true;
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::string name() {
    size_t r = pick(10);
    if (r < 4) {
      // Requests carry the request names, responses mostly the response ones.
      if (case_.responses) return kKeptNames[4 + pick(2)];
      return kKeptNames[pick(4)];
    }
    if (r < 5) return kKeptNames[pick(6)];
    if (r < 8) return kOtherNames[pick(std::size(kOtherNames))];
    return "x-" + text(1 + pick(12), false);
  }

  std::string value(const std::string& name) {
    // The values of the static table's entries, and other usual ones.
    static const std::map<std::string, std::vector<std::string>> kUsual = {
        {":method", {"GET", "POST", "HEAD", "PUT"}},
        {":path", {"/", "/index.html", "/style.css", "/"}},
        {":status", {"200", "204", "206", "304", "400", "404", "500", "302", "103"}},
        {":authority", {"www.example.com", "site-a.test", ""}},
        {"accept-encoding", {"gzip, deflate", "gzip, deflate, br"}},
        {":scheme", {"http", "https"}}};
    auto usual = kUsual.find(name);
    if (usual != kUsual.end() && pick(3) == 0) return usual->second[pick(usual->second.size())];
    // Values come back often, so the table is referred to.
    std::vector<std::string>& pool = pools_[name];
    if (!pool.empty() && pick(2) == 0) return pool[pick(pool.size())];
    size_t length = pick(40);
    if (case_.longValueEvery != 0 && pick(case_.longValueEvery) == 0) length = 900 + pick(600);
    std::string v = text(length, true);
    if (pool.size() < 8) pool.push_back(v);
    return v;
  }

  // Mostly common characters (short codes); now and then any byte (every code, the longest).
  std::string text(size_t length, bool anyByte) {
    static const char kCommon[] = "abcdefghijklmnopqrstuvwxyz0123456789-./_";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
      if (anyByte && pick(8) == 0) {
        s += static_cast<char>(pick(256));
      } else {
        s += kCommon[pick(sizeof kCommon - 1)];
      }
    }
    return s;
  }

  std::mt19937 random_;
  const DiffCase& case_;
  std::map<std::string, std::vector<std::string>> pools_;
};

HpackKind kindOf(const std::string& name) {
  for (int k = 0; k < 6; ++k) {
    if (name == kKeptNames[k]) {
      static const HpackKind kKinds[] = {kHpackMethod, kHpackPath,   kHpackAuthority,
                                         kHpackHost,   kHpackStatus, kHpackVoStatus};
      return kKinds[k];
    }
  }
  return kHpackOther;
}

struct Expected {
  bool present = false;
  std::string value;
  bool cut = false;
};

// What the decoder must keep of a set: the first of each kind, the last vo-status, cut to the
// kind's bound.
std::vector<Expected> expectedOf(const std::vector<Field>& set) {
  std::vector<Expected> e(kHpackKinds);
  for (const Field& f : set) {
    HpackKind kind = kindOf(f.name);
    if (kind == kHpackOther || (e[kind].present && kind != kHpackVoStatus)) continue;
    size_t bound = kHpackBound[kind];
    e[kind] = {true, f.value.substr(0, bound), f.value.size() > bound};
  }
  return e;
}

// The deflater's table could have outgrown the caps: more entries than kHpackEntries, or more
// kept bytes than the ring holds.
bool beyondCaps(nghttp2_hd_deflater* deflater, uint32_t ring) {
  size_t entries = nghttp2_hd_deflate_get_num_table_entries(deflater) - 61;
  if (entries >= static_cast<size_t>(kHpackEntries)) return true;
  size_t kept = 0;
  for (size_t i = 62; i < 62 + entries; ++i) {
    const nghttp2_nv* nv = nghttp2_hd_deflate_get_table_entry(deflater, i);
    HpackKind kind = kindOf(std::string(reinterpret_cast<const char*>(nv->name), nv->namelen));
    if (kind != kHpackOther) kept += std::min<size_t>(nv->valuelen, kHpackBound[kind]);
  }
  return kept > ring;
}

template <uint32_t R>
void runCase(const DiffCase& c, uint32_t seed) {
  Generator g(seed, c);
  nghttp2_hd_deflater* deflater = nullptr;
  auto d = std::make_unique<HpackDecoder<R>>();
  auto restart = [&] {
    if (deflater != nullptr) nghttp2_hd_deflate_del(deflater);
    // The deflater's own ceiling is the largest size it may be told.
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, c.limit), 0);
    ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, c.tableSizes[0]), 0);
    hpackStart(*d, c.limit);
  };
  restart();
  int caps = 0;
  std::vector<uint8_t> buffer(1 << 20);
  for (uint32_t block = 0; block < c.blocks; ++block) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " block " + std::to_string(block));
    uint32_t size = 0;
    if (g.sizeChange(&size)) {
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, size), 0);
    }
    std::vector<Field> set = g.headerSet();
    std::vector<nghttp2_nv> nva;
    for (Field& f : set) {
      nva.push_back(
          {reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()),
           f.name.size(), f.value.size(),
           static_cast<uint8_t>(f.neverIndex ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
    }
    ssize_t n =
        nghttp2_hd_deflate_hd(deflater, buffer.data(), buffer.size(), nva.data(), nva.size());
    ASSERT_GT(n, 0);

    hpackBeginBlock(*d);
    HpackResult result = HpackResult::kOk;
    for (size_t at = 0; at < static_cast<size_t>(n) && result == HpackResult::kOk;) {
      size_t piece = std::min<size_t>(1 + g.pick(48), static_cast<size_t>(n) - at);
      std::vector<uint8_t> copy(buffer.begin() + static_cast<long>(at),
                                buffer.begin() + static_cast<long>(at + piece));
      result = hpackFeed(*d, copy.data(), copy.size());
      at += piece;
    }
    if (result == HpackResult::kOk) result = hpackEndBlock(*d);
    if (result == HpackResult::kTableCap) {
      ASSERT_TRUE(c.capsReachable);
      ASSERT_TRUE(beyondCaps(deflater, R));
      ++caps;
      restart();
      continue;
    }
    ASSERT_EQ(result, HpackResult::kOk);

    std::vector<Expected> expected = expectedOf(set);
    for (int kind = kHpackMethod; kind < kHpackKinds; ++kind) {
      uint16_t length = 0;
      bool cut = false;
      const char* value = hpackField(*d, static_cast<HpackKind>(kind), &length, &cut);
      ASSERT_EQ(value != nullptr, expected[kind].present) << "kind " << kind;
      if (value == nullptr) continue;
      ASSERT_EQ(std::string(value, length), expected[kind].value) << "kind " << kind;
      ASSERT_EQ(cut, expected[kind].cut) << "kind " << kind;
    }
    ASSERT_EQ(d->tableSize, nghttp2_hd_deflate_get_dynamic_table_size(deflater));
    ASSERT_EQ(d->count, nghttp2_hd_deflate_get_num_table_entries(deflater) - 61);
  }
  if (!c.capsReachable) {
    EXPECT_EQ(caps, 0);
  }
  nghttp2_hd_deflate_del(deflater);
}

class HpackDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(HpackDifferential, KeptFieldsAndTableAgreeWithAnotherEncoder) {
  const DiffCase& c = GetParam();
  for (uint32_t seed = 1; seed <= c.seeds; ++seed) {
    if (c.responses) {
      runCase<kHpackResponseRing>(c, seed);
    } else {
      runCase<kHpackRequestRing>(c, seed);
    }
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Nghttp2, HpackDifferential, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiffCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vostrel
