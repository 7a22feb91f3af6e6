// match_index.cc -- building the per-process match index from a configuration
// copy, and matching hosts and URLs through it.
#include "common/counting/match_index.h"

#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/counting/config_bounds.h"
#include "common/counting/host_name.h"
#include "common/counting/piece_search.h"
#include "common/counting/short_copy.h"

namespace vostrel {
namespace {

using host_name::HostName;
using host_name::kBadPort;
using host_name::kNoPort;
using host_name::lowerAscii;
using host_name::splitHost;
using piece_search::findPiece;
using piece_search::sameBytes;

// The key of a name's whole text, which a Host matches when it is the same text
// whatever its port says ("[::1" or "a:x" included).
constexpr int32_t kExactText = -3;
static_assert(kExactText != kNoPort && kExactText != kBadPort);

// The first `length` bytes of `text`, eight at a time. `text` must be readable
// up to the next multiple of eight; the bytes past `length` do not count.
uint64_t textHash(const char* text, int length) {
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(length);
  int at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    std::memcpy(&word, text + at, sizeof word);
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 32;
  }
  if (at < length) {
    uint64_t word;
    std::memcpy(&word, text + at, sizeof word);
    const int unused = 64 - 8 * (length - at);
    word = std::endian::native == std::endian::little ? word << unused >> unused
                                                      : word >> unused << unused;
    hash = (hash ^ word) * 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 29;
  }
  return hash;
}

// The first `length` bytes of two texts readable up to the next multiple of
// eight (as textHash reads them) are the same.
bool sameText(const char* a, const char* b, int length) {
  int at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t left;
    uint64_t right;
    std::memcpy(&left, a + at, sizeof left);
    std::memcpy(&right, b + at, sizeof right);
    if (left != right) return false;
  }
  if (at == length) return true;
  uint64_t left;
  uint64_t right;
  std::memcpy(&left, a + at, sizeof left);
  std::memcpy(&right, b + at, sizeof right);
  const int unused = 64 - 8 * (length - at);
  const uint64_t differ = left ^ right;
  return (std::endian::native == std::endian::little ? differ << unused : differ >> unused) == 0;
}

uint32_t keyHash(uint64_t text, int32_t port) {
  const uint64_t hash = (text ^ static_cast<uint32_t>(port)) * 0x9e3779b97f4a7c15ULL;
  return static_cast<uint32_t>(hash >> 32);
}

constexpr uint32_t kSlotMask = kHostSlots - 1;
static_assert((kHostSlots & kSlotMask) == 0 && kHostSlots > 2 * kHostNames);

// The slot holding this key, or the empty slot where it would go (-1 if
// neither, which a table of at most 2 * kHostNames keys never is). `text` is
// readable up to the next multiple of eight past `length`.
int findSlot(const MatchIndex& index, const HostKey (&table)[kHostSlots], const char* text,
             int length, uint32_t hash, int32_t port) {
  uint32_t slot = hash & kSlotMask;
  for (int step = 0; step < kHostSlots; ++step, slot = (slot + 1) & kSlotMask) {
    const HostKey& key = table[slot];
    if (key.sitePlusOne == 0) return static_cast<int>(slot);
    if (key.hash == hash && key.port == port && key.length == length &&
        sameText(index.hostTexts[key.text], text, length)) {
      return static_cast<int>(slot);
    }
  }
  return -1;
}

// Adds a key unless it is there: the earlier site keeps it, as the walk's first match would.
void addKey(MatchIndex& index, HostKey (&table)[kHostSlots], int text, int length, int32_t port,
            int site) {
  const uint32_t hash = keyHash(textHash(index.hostTexts[text], length), port);
  const int slot = findSlot(index, table, index.hostTexts[text], length, hash, port);
  if (slot < 0 || table[slot].sitePlusOne != 0) return;
  table[slot] = HostKey{hash, port, static_cast<int16_t>(site + 1), static_cast<uint8_t>(length),
                        static_cast<uint8_t>(text)};
}

void addName(MatchIndex& index, int text, const char* field, int site) {
  const int length = static_cast<int>(strnlen(field, kNameSize));
  // An empty name matches only an empty Host, which is never matched.
  if (length == 0) return;
  for (int i = 0; i < length; ++i) {
    index.hostTexts[text][i] = static_cast<char>(lowerAscii(static_cast<unsigned char>(field[i])));
  }
  addKey(index, index.hostTable, text, length, kExactText, site);
  // The name part is a prefix of the text: its key shares the text.
  const HostName named = splitHost(field, length);
  if (named.nameLength > 0 && named.port != kBadPort) {
    addKey(index, index.hostTable, text, named.nameLength, named.port, site);
    // A plain Host matches this name when it is the name part and the port agrees with none.
    // It matches a whole text only when that text is plain too, which is then its name part.
    if (named.port == kNoPort || host_name::isDefaultPort(named.port)) {
      addKey(index, index.plainTable, text, named.nameLength, kNoPort, site);
    }
  }
}

constexpr int kVector = 16;
static_assert(sizeof(SectionLayout::endText) == kVector);
static_assert(kPieceSize >= kVector, "a piece's field holds a whole vector");

void layOutSection(const SectionInfo& section, SectionLayout& layout) {
  const int pieces = clampedPieces(section);
  layout.pieces = static_cast<uint8_t>(pieces);
  for (int k = 0; k < pieces; ++k) {
    layout.textLength[k] = static_cast<uint8_t>(piece_search::pieceTextLength(section, k));
    layout.stride[k] = static_cast<uint8_t>(clampedPieceLength(section, k));
  }
  const bool leading = section.leadingWildcard != 0;
  const bool trailing = section.trailingWildcard != 0;
  layout.exact = pieces == 1 && !leading && !trailing ? 1 : 0;
  layout.startAnchor = pieces >= 1 && !leading ? 1 : 0;
  layout.endAnchor = pieces >= 1 && !trailing ? 1 : 0;
  if (layout.endAnchor != 0) {
    const int length = layout.textLength[pieces - 1];
    if (length <= kVector && layout.stride[pieces - 1] == length) {
      layout.endFits = 1;
      std::memcpy(layout.endText + kVector - length, section.pieces[pieces - 1], length);
    }
  }
}

#ifdef __SSE2__
// No byte before `end` of the URL's `length` is `c`. Reads 16 bytes at a time within the URL
// (`padded`: from the padded copy, readable 16 bytes past any place before its end).
bool absentBefore(const char* text, int length, bool padded, int end, char c) {
  const __m128i want = _mm_set1_epi8(c);
  for (int at = 0; at < end; at += kVector) {
    const int from = padded || at + kVector <= length ? at : length - kVector;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from));
    unsigned places = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)));
    places >>= at - from;
    if (end - at < kVector) places &= (1U << (end - at)) - 1;
    if (places != 0) return false;
  }
  return true;
}
#endif

// The literal tests of a laid-out section. Without SSE2 there are none: every section searches.
void compileSection(const SectionLayout& layout, const SectionInfo& section, int category,
                    int index, QuickSection& quick) {
  quick.category = static_cast<uint8_t>(category);
  quick.section = static_cast<uint8_t>(index);
#ifdef __SSE2__
  if (layout.startAnchor != 0) quick.startLength = layout.textLength[0];
  if (layout.startAnchor != 0 && layout.textLength[0] <= kVector) {
    std::memcpy(quick.startText, section.pieces[0], layout.textLength[0]);
    quick.startMask = static_cast<uint16_t>((1U << layout.textLength[0]) - 1);
    // One piece anchored at the start only: the start test is the whole match.
    quick.decides = layout.pieces == 1 && layout.endAnchor == 0 ? 1 : 0;
  }
  if (layout.endFits != 0) {
    std::memcpy(quick.endText, layout.endText, sizeof quick.endText);
    const int length = layout.textLength[layout.pieces - 1];
    quick.endMask = static_cast<uint16_t>(0xffffU << (kVector - length));
    if (layout.pieces == 1 && layout.startAnchor == 0 && length > 0) {
      quick.endOnly = 1;
      quick.first = section.pieces[0][0];
    }
  }
#else
  (void)layout;
  (void)section;
#endif
}

int lowest(int a, int b) { return a < b ? a : b; }

// Copies the `length` bytes of `host` lower-cased into `out` (kNameSize + 16 bytes), zero after
// them up to the next sixteen, and answers whether the Host is a name alone: no colon, not
// bracketed, no trailing dot.
bool lowerHost(const char* host, int length, char* out) {
#ifdef __SSE2__
  short_copy::copyShort(out, host, length);
  short_copy::zero16(out + length);  // up to the next sixteen, and textHash's next eight
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i colon = _mm_set1_epi8(':');
  unsigned colons = 0;
  for (int at = 0; at < length; at += 16) {
    auto* block = reinterpret_cast<__m128i*>(out + at);
    const __m128i bytes = _mm_load_si128(block);
    // Signed compares: bytes of 0x80 and above are below 'A' and left as they are.
    const __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, beforeA), _mm_cmplt_epi8(bytes, afterZ));
    _mm_store_si128(block, _mm_add_epi8(bytes, _mm_and_si128(upper, caseBit)));
    colons |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colon)));
  }
#else
  unsigned colons = 0;
  for (int i = 0; i < length; ++i) {
    out[i] = static_cast<char>(lowerAscii(static_cast<unsigned char>(host[i])));
    colons |= host[i] == ':' ? 1U : 0U;
  }
  std::memset(out + length, 0, 8);
#endif
  return colons == 0 && host[0] != '[' && host[length - 1] != '.';
}

// The site of the key, or kMaxSites when there is none.
int siteOfKey(const MatchIndex& index, const HostKey (&table)[kHostSlots], const char* lowered,
              int length, uint64_t text, int32_t port) {
  const int slot = findSlot(index, table, lowered, length, keyHash(text, port), port);
  if (slot < 0 || table[slot].sitePlusOne == 0) return kMaxSites;
  return table[slot].sitePlusOne - 1;
}

int siteOfKey(const MatchIndex& index, const char* lowered, int length, uint64_t text,
              int32_t port) {
  return siteOfKey(index, index.hostTable, lowered, length, text, port);
}

// A URL as the section matches read it: its bytes, and how far past any place a piece may
// start they may be read. A URL of at most kScanLength bytes is copied into `copy`, zero-padded,
// so that every comparison and search is a vector and nothing past the URL counts.
struct UrlText {
  const char* text;
  int length;
  int readable;  // bytes from text that may be read
  bool padded;
  // The places of the characters searched for so far, by the low four bits of each: a
  // configuration with many pieces looks for the same first characters again and again.
  uint16_t placesKnown;
  char placesChar[16];
  uint64_t places[16];
  // Sixteen zero bytes, the URL, zero bytes up to sixteen past its end: the end test reads the
  // sixteen bytes that end the URL even when it is shorter.
  alignas(16) char copy[kVector + kScanLength + kVector];
};

void holdUrl(UrlText& url, const char* text, int length) {
  url.length = length;
  url.padded = length <= kScanLength;
  url.placesKnown = 0;
  if (!url.padded) {
    url.text = text;
    url.readable = length;
    return;
  }
  short_copy::zeroShort<sizeof url.copy>(url.copy);
  short_copy::copyShort(url.copy + kVector, text, length);
  url.text = url.copy + kVector;
  url.readable = static_cast<int>(sizeof url.copy) - kVector;
}

// The `length` bytes of the URL at `at` are the piece's (whose field is read
// 16 bytes at once: it has 48). A vector at a time when 16 bytes from `at` may
// be read; only `length` of them count.
[[gnu::always_inline]] inline bool samePiece(const UrlText& url, int at, const char* piece,
                                             int length) {
#ifdef __SSE2__
  if (length <= kVector && at + kVector <= url.readable) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(url.text + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const unsigned wanted = (1u << length) - 1;
    return (equal & wanted) == wanted;
  }
#endif
  return sameBytes(url.text + at, piece, length);
}

// The last piece at the URL's end, where the end test wants it.
[[gnu::always_inline]] inline bool endPieceAtEnd(const UrlText& url, const SectionLayout& layout,
                                                 const SectionInfo& section) {
  const int last = layout.pieces - 1;
  const int length = layout.textLength[last];
  const int end = url.length - layout.stride[last];
#ifdef __SSE2__
  // A padded URL has zero bytes before it, which no piece has: a piece longer than the URL fails.
  if (layout.endFits != 0 && (url.padded || url.length >= kVector)) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(url.text + url.length - kVector));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(layout.endText));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const unsigned wanted = 0xffffu << (kVector - length) & 0xffffu;
    return (equal & wanted) == wanted;
  }
#endif
  return end >= 0 && end + length <= url.length &&
         samePiece(url, end, section.pieces[last], length);
}

// Bit i set where byte i of a padded URL is `c` (i below its length).
uint64_t placesOf(UrlText& url, char c) {
  const unsigned entry = static_cast<unsigned char>(c) & 15U;
  if ((url.placesKnown >> entry & 1U) != 0 && url.placesChar[entry] == c) {
    return url.places[entry];
  }
  uint64_t places = 0;
#ifdef __SSE2__
  const __m128i want = _mm_set1_epi8(c);
  for (int at = 0; at < url.length; at += kVector) {
    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(url.text + at));
    places |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want)))} << at;
  }
#else
  for (int at = 0; at < url.length; ++at) {
    if (url.text[at] == c) places |= uint64_t{1} << at;
  }
#endif
  if (url.length < 64) places &= (uint64_t{1} << url.length) - 1;
  url.placesKnown = static_cast<uint16_t>(url.placesKnown | 1U << entry);
  url.placesChar[entry] = c;
  url.places[entry] = places;
  return places;
}

// findPiece(url + from, length, piece, pieceLength) in a padded URL: the first
// place at or after `from` where the piece starts and fits in `length`.
const char* findPadded(UrlText& url, int from, int length, const char* piece, int pieceLength) {
  const int last = from + length - pieceLength;  // the last place the piece may start
  if (last < from || from >= kScanLength) return nullptr;
  uint64_t places = placesOf(url, piece[0]) & (~uint64_t{0} << from);
  if (last < 63) places &= (uint64_t{2} << last) - 1;
  while (places != 0) {
    const int at = __builtin_ctzll(places);
    if (samePiece(url, at, piece, pieceLength)) return url.text + at;
    places &= places - 1;
  }
  return nullptr;
}

// The first occurrence of piece k in the `span` bytes from `from`, or null.
[[gnu::always_inline]] inline const char* findFrom(UrlText& url, int from, int span, int k,
                                                   const SectionLayout& layout,
                                                   const SectionInfo& section) {
  const int length = layout.textLength[k];
  if (length == 0) return url.text + from;
  if (length > span) return nullptr;
  const char* piece = section.pieces[k];
  // Pieces often follow each other: the cursor itself before a search.
  if (samePiece(url, from, piece, length)) return url.text + from;
  if (!url.padded) return findPiece(url.text + from + 1, span - 1, piece, length);
  return findPadded(url, from + 1, span - 1, piece, length);
}

// The section's first occurrences, as matchSection finds them, with the
// lengths taken from the layout. The anchored ends are tested first: they
// need no search and reject most URLs.
int sectionMatches(UrlText& url, const SectionLayout& layout, const SectionInfo& section) {
  const int pieces = layout.pieces;
  const int urlLength = url.length;
  if (layout.exact != 0) {
    const int length = layout.textLength[0];
    return length == urlLength && std::memcmp(url.text, section.pieces[0], length) == 0 ? 1 : 0;
  }
  if (layout.startAnchor != 0) {
    const int length = layout.textLength[0];
    if (length > urlLength || !samePiece(url, 0, section.pieces[0], length)) return 0;
  }
  // The test the end piece gets below, without the cursor (which is never below zero).
  if (layout.endAnchor != 0 && !endPieceAtEnd(url, layout, section)) return 0;
  const int last = pieces - 1;
  int cursor = 0;
  for (int k = 0; k < pieces; ++k) {
    const int length = layout.textLength[k];
    const int stride = layout.stride[k];
    int start;
    if (k == 0 && layout.startAnchor != 0) {
      start = 0;
    } else if (k == last && layout.endAnchor != 0) {
      // The first occurrence must be the one ending the URL (found there above).
      const int end = urlLength - stride;
      if (end < cursor) return 0;
      const char* found = findFrom(url, cursor, end - cursor + length, k, layout, section);
      if (found == nullptr) return 0;  // never: the piece is at `end`
      start = static_cast<int>(found - url.text);
      if (start != end) return 0;
    } else {
      const char* found = findFrom(url, cursor, urlLength - cursor, k, layout, section);
      if (found == nullptr) return 0;
      start = static_cast<int>(found - url.text);
    }
    cursor = lowest(start + stride, urlLength);
  }
  return 1;
}

}  // namespace

void buildMatchIndex(const ConfigInfo& config, MatchIndex& index) {
  std::memset(static_cast<void*>(&index), 0, sizeof index);
  const int sites = clampedSites(config);
  index.sites = sites;
  int text = 0;
  int quick = 0;
  for (int s = 0; s < sites; ++s) {
    addName(index, text++, config.siteNames[s], s);
    const int aliases = clampedAliases(config, s);
    for (int a = 0; a < aliases; ++a) addName(index, text++, config.siteAliases[s][a], s);
    SiteLayout& site = index.site[s];
    const int categories = clampedCategories(config, s);
    site.categories = static_cast<uint8_t>(categories);
    for (int c = 0; c < categories; ++c) {
      const CategoryInfo& category = config.siteCategories[s][c];
      const int sections = clampedSections(category);
      site.category[c].sections = static_cast<uint8_t>(sections);
      for (int j = 0; j < sections; ++j) {
        layOutSection(category.sections[j], site.category[c].section[j]);
        compileSection(site.category[c].section[j], category.sections[j], c, j,
                       index.quick[quick++]);
      }
    }
    index.quickFirst[s + 1] = static_cast<uint16_t>(quick);
  }
}

int indexedWebSite(const MatchIndex& index, const char* host, int length, bool secure) {
  if (index.sites <= 0 || length <= 0) return -1;
  // Lower-cased once; a name's part and its whole text share the buffer, zero past the text
  // (textHash and sameText read up to the next multiple of eight).
  alignas(16) char lowered[kNameSize + 16];
  const int copied = lowest(length, kNameSize);
  const bool plain = lowerHost(host, copied, lowered);
  const uint64_t whole = length <= kNameSize ? textHash(lowered, length) : 0;
  if (plain && length <= kNameSize) {
    // No colon, no bracket, no trailing dot: the name alone, as splitHost would find it.
    const int site = siteOfKey(index, index.plainTable, lowered, length, whole, kNoPort);
    return site == kMaxSites ? -1 : site;
  }
  const HostName parts = splitHost(host, length);
  int site = kMaxSites;
  if (length <= kNameSize) site = siteOfKey(index, lowered, length, whole, kExactText);
  if (parts.nameLength > 0 && parts.nameLength <= kNameSize && parts.port != kBadPort) {
    const int name = parts.nameLength;
    const uint64_t text = name == length ? whole : textHash(lowered, name);
    // The ports that agree with the Host's (host_name::samePort).
    if (parts.port == kNoPort) {
      site = lowest(site, siteOfKey(index, lowered, name, text, kNoPort));
      for (int d = 0; d < host_name::kDefaultPortCount; ++d) {
        site = lowest(site, siteOfKey(index, lowered, name, text, host_name::kDefaultPorts[d]));
      }
    } else {
      site = lowest(site, siteOfKey(index, lowered, name, text, parts.port));
      if (host_name::isDefaultPort(parts.port) || (secure && parts.port == host_name::kHttpsPort)) {
        site = lowest(site, siteOfKey(index, lowered, name, text, kNoPort));
      }
    }
  }
  return site == kMaxSites ? -1 : site;
}

void indexedCategories(const MatchIndex& index, const ConfigInfo& config, const char* url,
                       RequestInfo& request, int length) {
  request.numCategories = 0;
  if (url == nullptr || length <= 0) return;
  const int site = request.siteIndex;
  if (site < 0 || site >= index.sites) return;
  const SiteLayout& layout = index.site[site];
  if (layout.categories == 0) return;
  UrlText text;
  // The padded copy only when a search needs it, or when the URL is too short for its first and
  // last sixteen bytes to be read from it (the copy's zero bytes, which no piece has, fill in).
  bool held = false;
  if (length < kVector) {
    holdUrl(text, url, length);
    held = true;
  }
#ifdef __SSE2__
  const char* readable = held ? text.text : url;
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(readable));
  const __m128i last =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(readable + length - kVector));
#endif
  int matched = -1;  // a matched category's later sections are passed over
  const QuickSection* end = index.quick + index.quickFirst[site + 1];
  for (const QuickSection* q = index.quick + index.quickFirst[site]; q < end; ++q) {
    if (q->category == matched || q->startLength > length) continue;
#ifdef __SSE2__
    // The literal ends first: they fail most URLs with a compare each.
    const auto atStart = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q->startText)))));
    if ((atStart & q->startMask) != q->startMask) continue;
    const auto atEnd = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q->endText)))));
    if ((atEnd & q->endMask) != q->endMask) continue;
#endif
    bool search = q->decides == 0;
#ifdef __SSE2__
    // The end piece is where the end test found it: with no earlier place its first character
    // is at, no earlier occurrence can begin, and nothing is left to search.
    if (q->endOnly != 0) {
      const int at = length - __builtin_popcount(q->endMask);
      search = !absentBefore(held ? text.text : url, length, held && text.padded, at, q->first);
    }
#endif
    if (search) {
      if (!held) {
        holdUrl(text, url, length);
        held = true;
      }
      const int c = q->category;
      const int j = q->section;
      if (sectionMatches(text, layout.category[c].section[j],
                         config.siteCategories[site][c].sections[j]) != 1) {
        continue;
      }
    }
    matched = q->category;
    request.categories[request.numCategories++] = static_cast<int32_t>(matched);
  }
}

}  // namespace vostrel
