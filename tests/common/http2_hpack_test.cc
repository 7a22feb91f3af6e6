// http2_hpack_test.cc -- the HPACK decoder: RFC 7541's examples over every cut, its errors,
// its caps and the fields it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/http2/hpack.h"
#include "common/http2/huffman_code.h"

namespace vostrel {
namespace {

std::vector<uint8_t> fromHex(const char* text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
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

// A kept field as the test sees it: absent, or its value.
struct Kept {
  bool present = false;
  std::string value;
  bool cut = false;
  bool operator==(const Kept& o) const {
    return present == o.present && value == o.value && cut == o.cut;
  }
};

std::ostream& operator<<(std::ostream& out, const Kept& k) {
  return out << (k.present ? "\"" + k.value + "\"" + (k.cut ? " (cut)" : "") : "absent");
}

template <uint32_t R>
Kept kept(const HpackDecoder<R>& d, HpackKind kind) {
  uint16_t length = 0;
  bool cut = false;
  const char* value = hpackField(d, kind, &length, &cut);
  if (value == nullptr) return {};
  return {true, std::string(value, length), cut};
}

Kept is(const char* value) { return value == nullptr ? Kept{} : Kept{true, value, false}; }

// Decoders are big: kept on the heap, started like a connection's.
template <uint32_t R>
std::unique_ptr<HpackDecoder<R>> started(uint32_t limit) {
  auto d = std::make_unique<HpackDecoder<R>>();
  hpackStart(*d, limit);
  return d;
}

// One block fed in pieces that end at the given offsets.
template <uint32_t R>
HpackResult feedBlock(HpackDecoder<R>& d, const std::vector<uint8_t>& block,
                      const std::vector<size_t>& cuts) {
  hpackBeginBlock(d);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(block.size());
  for (size_t end : ends) {
    // Each piece in its own exact-size buffer, so a read past it shows under ASan.
    std::vector<uint8_t> piece(block.begin() + static_cast<long>(from),
                               block.begin() + static_cast<long>(end));
    HpackResult r = hpackFeed(d, piece.data(), piece.size());
    if (r != HpackResult::kOk) return r;
    from = end;
  }
  return hpackEndBlock(d);
}

// ---------------------------------------------------------------------------------------------
// RFC 7541 Appendix C: each example's blocks in order on one context, with the kept fields and
// the table's size and entry count after each block as the RFC lists them.

struct ExampleBlock {
  const char* hex;
  const char* method;
  const char* path;
  const char* authority;
  const char* status;
  uint32_t tableSize;
  uint16_t entries;
};

struct Example {
  const char* name;
  bool responses;  // decoded by the server's context
  uint32_t tableLimit;
  std::vector<ExampleBlock> blocks;
};

const Example kExamples[] = {
    {"C2_1_LiteralIndexed",
     false,
     4096,
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", nullptr, nullptr,
       nullptr, nullptr, 55, 1}}},
    {"C2_2_LiteralNotIndexed",
     false,
     4096,
     {{"040c 2f73 616d 706c 652f 7061 7468", nullptr, "/sample/path", nullptr, nullptr, 0, 0}}},
    {"C2_3_LiteralNeverIndexed",
     false,
     4096,
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", nullptr, nullptr, nullptr, nullptr, 0, 0}}},
    {"C2_4_Indexed", false, 4096, {{"82", "GET", nullptr, nullptr, nullptr, 0, 0}}},
    {"C3_RequestsPlain",
     false,
     4096,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", "GET", "/", "www.example.com", nullptr,
       57, 1},
      {"8286 84be 5808 6e6f 2d63 6163 6865", "GET", "/", "www.example.com", nullptr, 110, 2},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", "GET",
       "/index.html", "www.example.com", nullptr, 164, 3}}},
    {"C4_RequestsHuffman",
     false,
     4096,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", "GET", "/", "www.example.com", nullptr, 57, 1},
      {"8286 84be 5886 a8eb 1064 9cbf", "GET", "/", "www.example.com", nullptr, 110, 2},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", "GET", "/index.html",
       "www.example.com", nullptr, 164, 3}}},
    {"C5_ResponsesPlainEviction",
     true,
     256,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 "
       "303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       nullptr, nullptr, nullptr, "302", 222, 4},
      {"4803 3330 37c1 c0bf", nullptr, nullptr, nullptr, "307", 222, 4},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 "
       "5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 "
       "5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
       nullptr, nullptr, nullptr, "200", 215, 3}}},
    {"C6_ResponsesHuffmanEviction",
     true,
     256,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b "
       "ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       nullptr, nullptr, nullptr, "302", 222, 4},
      {"4883 640e ffc1 c0bf", nullptr, nullptr, nullptr, "307", 222, 4},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad "
       "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 "
       "65c0 03ed 4ee5 b106 3d50 07",
       nullptr, nullptr, nullptr, "200", 215, 3}}},
};

void PrintTo(const Example& e, std::ostream* out) { *out << e.name; }

// How a block is cut: whole, byte by byte, or at one offset (every offset is tried).
enum class CutStyle { kWhole, kBytewise, kEverySplit };

template <uint32_t R>
void runExample(const Example& example, CutStyle style) {
  // With one split per block, every offset of every block in turn on a fresh context.
  size_t longest = 0;
  for (const ExampleBlock& b : example.blocks) longest = std::max(longest, fromHex(b.hex).size());
  size_t rounds = style == CutStyle::kEverySplit ? longest + 1 : 1;
  for (size_t at = 0; at < rounds; ++at) {
    auto d = started<R>(example.tableLimit);
    for (size_t i = 0; i < example.blocks.size(); ++i) {
      const ExampleBlock& b = example.blocks[i];
      std::vector<uint8_t> block = fromHex(b.hex);
      std::vector<size_t> cuts;
      if (style == CutStyle::kBytewise) {
        for (size_t k = 1; k < block.size(); ++k) cuts.push_back(k);
      } else if (style == CutStyle::kEverySplit && at > 0 && at < block.size()) {
        cuts.push_back(at);
      }
      SCOPED_TRACE("block " + std::to_string(i + 1) + ", split at " + std::to_string(at));
      ASSERT_EQ(feedBlock(*d, block, cuts), HpackResult::kOk);
      EXPECT_EQ(kept(*d, kHpackMethod), is(b.method));
      EXPECT_EQ(kept(*d, kHpackPath), is(b.path));
      EXPECT_EQ(kept(*d, kHpackAuthority), is(b.authority));
      EXPECT_EQ(kept(*d, kHpackStatus), is(b.status));
      EXPECT_EQ(kept(*d, kHpackHost), Kept{});
      EXPECT_EQ(d->tableSize, b.tableSize);
      EXPECT_EQ(d->count, b.entries);
    }
  }
}

class AppendixC : public ::testing::TestWithParam<std::tuple<Example, CutStyle>> {};

TEST_P(AppendixC, KeptFieldsAndTableSizesMatchTheRfc) {
  const auto& [example, style] = GetParam();
  if (example.responses) {
    runExample<kHpackResponseRing>(example, style);
  } else {
    runExample<kHpackRequestRing>(example, style);
  }
}

std::string exampleName(const ::testing::TestParamInfo<AppendixC::ParamType>& info) {
  static const char* const kStyles[] = {"Whole", "Bytewise", "EverySplit"};
  return std::string(std::get<0>(info.param).name) + "_" +
         kStyles[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, AppendixC,
                         ::testing::Combine(::testing::ValuesIn(kExamples),
                                            ::testing::Values(CutStyle::kWhole, CutStyle::kBytewise,
                                                              CutStyle::kEverySplit)),
                         exampleName);

// After C.5's third block the table holds 3 entries: the fourth dynamic index is gone, and the
// newest three give the values the RFC's table shows.
TEST(HpackEviction, EvictedEntriesCannotBeReferredTo) {
  auto d = started<kHpackResponseRing>(256);
  for (const ExampleBlock& b : kExamples[6].blocks) {
    ASSERT_EQ(feedBlock(*d, fromHex(b.hex), {}), HpackResult::kOk);
  }
  // 62..64 are set-cookie, content-encoding, date: none is kept, but all are valid.
  EXPECT_EQ(feedBlock(*d, fromHex("be bf c0"), {}), HpackResult::kOk);
  EXPECT_EQ(feedBlock(*d, fromHex("c1"), {}), HpackResult::kError);
}

// ---------------------------------------------------------------------------------------------
// Malformed blocks: each is an error, never a field. Decoded on a fresh client context bounded
// by 4,096 bytes.

struct BadBlock {
  const char* name;
  const char* hex;
  HpackResult expected;
};

const BadBlock kBadBlocks[] = {
    {"IndexZero", "80", HpackResult::kError},
    {"IndexPastEmptyTable", "be", HpackResult::kError},
    {"NameIndexPastEmptyTable", "7e 03 616263", HpackResult::kError},
    {"SizeUpdateOverLimit", "3fe21f", HpackResult::kError},  // 4,097
    {"SizeUpdateAtLimit", "3fe11f 82", HpackResult::kOk},    // 4,096
    {"SizeUpdateAfterField", "82 20", HpackResult::kError},
    {"TwoSizeUpdatesFirst", "20 3fe11f 82", HpackResult::kOk},  // both before any field
    {"HuffmanEos", "04 84 ffffffff", HpackResult::kError},
    {"HuffmanPaddingOver7Bits", "04 82 1fff", HpackResult::kError},  // 'a' + 11 one bits
    {"HuffmanPaddingOf8Ones", "04 81 ff", HpackResult::kError},      // a whole byte of padding
    {"HuffmanPaddingNotOnes", "04 81 18", HpackResult::kError},      // 'a' + 000
    {"HuffmanPaddingOnes", "04 81 1f", HpackResult::kOk},            // 'a' + 111
    {"IntegerTooLong", "ff ffffffff ff0f", HpackResult::kError},
    {"IntegerOver32Bits", "0f ffffffff0f", HpackResult::kError},
    {"EndsInsideString", "04 05 6162", HpackResult::kError},
    {"EndsInsideInteger", "ff 80", HpackResult::kError},
    {"EndsInsideName", "00 05 6162", HpackResult::kError},
    {"EndsBeforeValue", "00 01 61", HpackResult::kError},
};

class HpackBadBlock : public ::testing::TestWithParam<BadBlock> {};

TEST_P(HpackBadBlock, IsAnErrorWithoutFields) {
  const BadBlock& c = GetParam();
  auto d = started<kHpackRequestRing>(4096);
  HpackResult r = feedBlock(*d, fromHex(c.hex), {});
  EXPECT_EQ(r, c.expected);
  if (c.expected == HpackResult::kOk) {
    EXPECT_TRUE(kept(*d, kHpackMethod).present || kept(*d, kHpackPath).present);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, HpackBadBlock, ::testing::ValuesIn(kBadBlocks),
                         [](const ::testing::TestParamInfo<BadBlock>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Encoding helpers for the tests below: plain (not Huffman) literals.

void putInteger(std::vector<uint8_t>& out, uint8_t first, int prefixBits, uint64_t value) {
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

void putString(std::vector<uint8_t>& out, const std::string& s) {
  putInteger(out, 0, 7, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A literal with a new name, indexed (0x40) or not (0x00).
void putLiteral(std::vector<uint8_t>& out, bool indexed, const std::string& name,
                const std::string& value) {
  out.push_back(indexed ? 0x40 : 0x00);
  putString(out, name);
  putString(out, value);
}

void putSizeUpdate(std::vector<uint8_t>& out, uint64_t size) { putInteger(out, 0x20, 5, size); }

void putIndexed(std::vector<uint8_t>& out, uint64_t index) { putInteger(out, 0x80, 7, index); }

TEST(HpackCaps, MoreEntriesThanTheCapStopTheContext) {
  auto d = started<kHpackRequestRing>(65536);
  std::vector<uint8_t> block;
  putSizeUpdate(block, 65536);
  for (int i = 0; i < kHpackEntries; ++i) putLiteral(block, true, "a", "");
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  EXPECT_EQ(d->count, kHpackEntries);
  EXPECT_EQ(d->tableSize, 33u * kHpackEntries);
  std::vector<uint8_t> more;
  putLiteral(more, true, "a", "");
  EXPECT_EQ(feedBlock(*d, more, {}), HpackResult::kTableCap);
}

// Kept values beyond the ring: the newest entries still give their values, the oldest one is
// a kTableCap when referred to, never another value.
TEST(HpackCaps, KeptValuesPushedOutOfTheRingAreNeverGivenWrong) {
  auto d = started<kHpackRequestRing>(65536);
  std::vector<uint8_t> block;
  putSizeUpdate(block, 65536);
  std::vector<std::string> paths;
  for (char c = 'a'; c < 'a' + 5; ++c) paths.push_back("/" + std::string(999, c));  // 5,000 bytes
  for (const std::string& p : paths) putLiteral(block, true, ":path", p);
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackPath), is(paths[0].c_str()));  // the block's first :path

  for (int newest = 0; newest < 4; ++newest) {  // 4 x 1,000 bytes fit the 4,096-byte ring
    std::vector<uint8_t> refer;
    putIndexed(refer, 62 + newest);
    ASSERT_EQ(feedBlock(*d, refer, {}), HpackResult::kOk) << newest;
    EXPECT_EQ(kept(*d, kHpackPath), is(paths[4 - newest].c_str())) << newest;
  }
  std::vector<uint8_t> oldest;
  putIndexed(oldest, 62 + 4);
  EXPECT_EQ(feedBlock(*d, oldest, {}), HpackResult::kTableCap);
}

// ---------------------------------------------------------------------------------------------
// Which occurrence is kept, cut values, and :authority before host.

TEST(HpackFields, FirstOccurrenceKeptAndLastVoStatus) {
  auto d = started<kHpackResponseRing>(4096);
  std::vector<uint8_t> block;
  putIndexed(block, 8);  // :status 200
  putLiteral(block, false, ":status", "404");
  putLiteral(block, false, "vo-status", "512");
  putLiteral(block, true, "vo-status", " 299");
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackStatus), is("200"));
  EXPECT_EQ(kept(*d, kHpackVoStatus), is(" 299"));
  // The indexed vo-status comes back from the table in the next block.
  std::vector<uint8_t> next;
  putIndexed(next, 62);
  ASSERT_EQ(feedBlock(*d, next, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackVoStatus), is(" 299"));
  EXPECT_EQ(kept(*d, kHpackStatus), Kept{});  // fields do not outlive their block
}

TEST(HpackFields, LongValuesAreCutAtTheirBoundAndStayCutFromTheTable) {
  auto d = started<kHpackRequestRing>(4096);
  std::string path = "/" + std::string(1500, 'p');
  std::string host(300, 'h');
  std::vector<uint8_t> block;
  putLiteral(block, true, ":path", path);
  putLiteral(block, true, "host", host);
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  Kept expectedPath{true, path.substr(0, kHttp2PathBound), true};
  Kept expectedHost{true, host.substr(0, kHttp2AuthorityBound), true};
  EXPECT_EQ(kept(*d, kHpackPath), expectedPath);
  EXPECT_EQ(kept(*d, kHpackHost), expectedHost);
  EXPECT_EQ(d->tableSize, (5 + path.size() + 32) + (4 + host.size() + 32));
  std::vector<uint8_t> refer;
  putIndexed(refer, 62);  // host
  putIndexed(refer, 63);  // :path
  ASSERT_EQ(feedBlock(*d, refer, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackPath), expectedPath);
  EXPECT_EQ(kept(*d, kHpackHost), expectedHost);
}

// Names are recognised exactly: upper case, prefixes and longer names are other fields.
TEST(HpackFields, OnlyExactLowerCaseNamesAreKept) {
  auto d = started<kHpackRequestRing>(4096);
  std::vector<uint8_t> block;
  putLiteral(block, true, ":Path", "/upper");
  putLiteral(block, true, ":pat", "/short");
  putLiteral(block, true, ":paths", "/long");
  putLiteral(block, true, ":authorityx", "x.example");
  putLiteral(block, false, "hos", "y.example");
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackPath), Kept{});
  EXPECT_EQ(kept(*d, kHpackAuthority), Kept{});
  EXPECT_EQ(kept(*d, kHpackHost), Kept{});
  // Their sizes still count.
  EXPECT_EQ(d->tableSize, (5 + 6 + 32) + (4 + 6 + 32) + (6 + 5 + 32) + (11 + 9 + 32));
}

// A literal naming a dynamic entry takes that entry's kind: a :path name indexed once, with a
// new value.
TEST(HpackFields, LiteralWithDynamicNameTakesItsKind) {
  auto d = started<kHpackRequestRing>(4096);
  std::vector<uint8_t> first;
  putLiteral(first, true, "vo-status", "1");
  putLiteral(first, true, ":authority", "a.example");
  ASSERT_EQ(feedBlock(*d, first, {}), HpackResult::kOk);
  std::vector<uint8_t> second;
  putInteger(second, 0x00, 4, 62);  // name of :authority a.example, not indexed
  putString(second, "b.example");
  ASSERT_EQ(feedBlock(*d, second, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackAuthority), is("b.example"));
}

TEST(HpackFields, SizeUpdateEvictsAndBoundsLaterInserts) {
  auto d = started<kHpackRequestRing>(4096);
  std::vector<uint8_t> block;
  putLiteral(block, true, ":path", "/one");  // 41
  putLiteral(block, true, ":path", "/two");  // 41
  ASSERT_EQ(feedBlock(*d, block, {}), HpackResult::kOk);
  ASSERT_EQ(d->tableSize, 82u);
  std::vector<uint8_t> shrink;
  putSizeUpdate(shrink, 50);
  putIndexed(shrink, 62);
  ASSERT_EQ(feedBlock(*d, shrink, {}), HpackResult::kOk);
  EXPECT_EQ(kept(*d, kHpackPath), is("/two"));
  EXPECT_EQ(d->count, 1);
  // An entry larger than the table empties it and is not inserted.
  std::vector<uint8_t> big;
  putLiteral(big, true, ":path", "/a-path-longer-than-the-table");
  putIndexed(big, 62);
  EXPECT_EQ(feedBlock(*d, big, {}), HpackResult::kError);
  EXPECT_EQ(d->count, 0);
}

// ---------------------------------------------------------------------------------------------
// The code table decodes what it encodes: every symbol, at every padding length.

std::vector<uint8_t> huffmanEncode(const std::string& s) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << kHuffmanCodes[c].length) | kHuffmanCodes[c].code;
    bits += kHuffmanCodes[c].length;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (8 - bits)) | (0xFF >> bits)));
  return out;
}

TEST(HpackHuffman, EverySymbolRoundTrips) {
  for (int s = 0; s < 256; ++s) {
    // Each symbol after 0 to 7 five-bit '0's, so its code ends at every bit position.
    for (int lead = 0; lead < 8; ++lead) {
      std::string text = std::string(static_cast<size_t>(lead), '0') + static_cast<char>(s);
      std::vector<uint8_t> coded = huffmanEncode(text);
      char out[16];
      int64_t n = hpackHuffmanDecode(coded.data(), coded.size(), out, sizeof out);
      ASSERT_EQ(n, static_cast<int64_t>(text.size())) << "symbol " << s << " lead " << lead;
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), text) << "symbol " << s;
    }
  }
}

// A Huffman-coded value with every symbol, long codes too, cut at every point: the bits of a
// code begun in one piece end in the next.
TEST(HpackHuffman, EveryCutOfAStringWithEverySymbol) {
  std::string value;
  for (int s = 255; s >= 0; --s) value += static_cast<char>(s);
  std::vector<uint8_t> coded = huffmanEncode(value);
  std::vector<uint8_t> block{0x04};  // :path, not indexed
  putInteger(block, 0x80, 7, coded.size());
  block.insert(block.end(), coded.begin(), coded.end());
  std::vector<uint8_t> indexedBlock{0x44};  // :path, indexed: its length counts in the table
  putInteger(indexedBlock, 0x80, 7, coded.size());
  indexedBlock.insert(indexedBlock.end(), coded.begin(), coded.end());
  for (size_t at = 1; at < block.size(); ++at) {
    auto d = started<kHpackRequestRing>(4096);
    ASSERT_EQ(feedBlock(*d, block, {at}), HpackResult::kOk) << at;
    ASSERT_EQ(kept(*d, kHpackPath), (Kept{true, value, false})) << at;
    ASSERT_EQ(feedBlock(*d, indexedBlock, {at}), HpackResult::kOk) << at;
    ASSERT_EQ(d->tableSize, 5 + 256 + 32u) << at;
  }
}

TEST(HpackHuffman, KnownCodesFromTheRfc) {
  // C.4.1's "www.example.com" and C.6.1's date, as the RFC codes them.
  std::vector<uint8_t> host = fromHex("f1e3 c2e5 f23a 6ba0 ab90 f4ff");
  char out[64];
  int64_t n = hpackHuffmanDecode(host.data(), host.size(), out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "www.example.com");
  EXPECT_EQ(huffmanEncode("www.example.com"), host);
  std::vector<uint8_t> date = fromHex("d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff");
  n = hpackHuffmanDecode(date.data(), date.size(), out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "Mon, 21 Oct 2013 20:13:21 GMT");
}

}  // namespace
}  // namespace vostrel
