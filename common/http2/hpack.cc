// hpack.cc -- HPACK header block decoding, one byte phase at a time, over any cut.
#include "common/http2/hpack.h"

#include <cstring>
#include <string_view>

#include "common/http2/huffman_code.h"

namespace vostrel {
namespace {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
  uint8_t kind;
};

// RFC 7541 Appendix A; index 0 is not used.
constexpr StaticEntry kStaticTable[62] = {
    {"", "", kHpackOther},
    {":authority", "", kHpackAuthority},
    {":method", "GET", kHpackMethod},
    {":method", "POST", kHpackMethod},
    {":path", "/", kHpackPath},
    {":path", "/index.html", kHpackPath},
    {":scheme", "http", kHpackOther},
    {":scheme", "https", kHpackOther},
    {":status", "200", kHpackStatus},
    {":status", "204", kHpackStatus},
    {":status", "206", kHpackStatus},
    {":status", "304", kHpackStatus},
    {":status", "400", kHpackStatus},
    {":status", "404", kHpackStatus},
    {":status", "500", kHpackStatus},
    {"accept-charset", "", kHpackOther},
    {"accept-encoding", "gzip, deflate", kHpackOther},
    {"accept-language", "", kHpackOther},
    {"accept-ranges", "", kHpackOther},
    {"accept", "", kHpackOther},
    {"access-control-allow-origin", "", kHpackOther},
    {"age", "", kHpackOther},
    {"allow", "", kHpackOther},
    {"authorization", "", kHpackOther},
    {"cache-control", "", kHpackOther},
    {"content-disposition", "", kHpackOther},
    {"content-encoding", "", kHpackOther},
    {"content-language", "", kHpackOther},
    {"content-length", "", kHpackOther},
    {"content-location", "", kHpackOther},
    {"content-range", "", kHpackOther},
    {"content-type", "", kHpackOther},
    {"cookie", "", kHpackOther},
    {"date", "", kHpackOther},
    {"etag", "", kHpackOther},
    {"expect", "", kHpackOther},
    {"expires", "", kHpackOther},
    {"from", "", kHpackOther},
    {"host", "", kHpackHost},
    {"if-match", "", kHpackOther},
    {"if-modified-since", "", kHpackOther},
    {"if-none-match", "", kHpackOther},
    {"if-range", "", kHpackOther},
    {"if-unmodified-since", "", kHpackOther},
    {"last-modified", "", kHpackOther},
    {"link", "", kHpackOther},
    {"location", "", kHpackOther},
    {"max-forwards", "", kHpackOther},
    {"proxy-authenticate", "", kHpackOther},
    {"proxy-authorization", "", kHpackOther},
    {"range", "", kHpackOther},
    {"referer", "", kHpackOther},
    {"refresh", "", kHpackOther},
    {"retry-after", "", kHpackOther},
    {"server", "", kHpackOther},
    {"set-cookie", "", kHpackOther},
    {"strict-transport-security", "", kHpackOther},
    {"transfer-encoding", "", kHpackOther},
    {"user-agent", "", kHpackOther},
    {"vary", "", kHpackOther},
    {"via", "", kHpackOther},
    {"www-authenticate", "", kHpackOther},
};
constexpr uint32_t kStaticCount = 61;

// The names of the kept kinds, as HTTP/2 requires them (lower case).
constexpr std::string_view kKindName[kHpackKinds] = {"",      ":method", ":authority", "host",
                                                     ":path", ":status", "vo-status"};

enum Phase : uint8_t {
  kRepresentation,  // the first byte of a representation
  kIndexMore,       // further bytes of its integer
  kNameLength,      // the first byte of a literal name's length
  kNameLengthMore,
  kNameBody,
  kValueLength,
  kValueLengthMore,
  kValueBody,
};

enum Representation : uint8_t { kIndexed, kIncremental, kNotIndexed, kSizeUpdate };

// Integers are at most 32 bits here: longer ones are errors (no table or string is that big).
constexpr uint64_t kIntegerMax = 0xFFFFFFFFu;

template <uint32_t R>
char* blockSlot(HpackDecoder<R>& d, uint8_t kind) {
  HpackBlockFields& b = d.block;
  switch (kind) {
    case kHpackMethod:
      return b.method;
    case kHpackAuthority:
      return b.authority;
    case kHpackHost:
      return b.host;
    case kHpackPath:
      return b.path;
    case kHpackStatus:
      return b.status;
    case kHpackVoStatus:
      return b.voStatus;
    default:
      return nullptr;
  }
}

// Whether the block takes a value of this kind: its first one, or for vo-status each one.
template <uint32_t R>
bool blockTakes(const HpackDecoder<R>& d, uint8_t kind) {
  return kind != kHpackOther && (d.block.seen[kind] == 0 || kind == kHpackVoStatus);
}

template <uint32_t R>
void evictOldest(HpackDecoder<R>& d) {
  d.tableSize -= d.entries[d.first].size;
  d.first = static_cast<uint16_t>((d.first + 1) % kHpackEntries);
  --d.count;
}

template <uint32_t R>
void evictTo(HpackDecoder<R>& d, uint64_t size) {
  while (d.count > 0 && d.tableSize > size) evictOldest(d);
}

template <uint32_t R>
const HpackEntry& dynamicEntry(const HpackDecoder<R>& d, uint32_t fromNewest) {
  return d.entries[(d.first + d.count - 1 - fromNewest) % kHpackEntries];
}

// A kept value still whole in the ring.
template <uint32_t R>
bool ringHolds(const HpackDecoder<R>& d, const HpackEntry& e) {
  return d.ringEnd - e.valueAt <= R;
}

template <uint32_t R>
void ringCopy(const HpackDecoder<R>& d, uint32_t at, uint16_t length, char* out) {
  uint32_t offset = at % R;
  uint32_t firstPart = length < R - offset ? length : R - offset;
  std::memcpy(out, d.ring + offset, firstPart);
  std::memcpy(out + firstPart, d.ring, length - firstPart);
}

template <uint32_t R>
void takeIntoBlock(HpackDecoder<R>& d, uint8_t kind, const char* value, uint16_t length, bool cut) {
  if (!blockTakes(d, kind)) return;
  std::memcpy(blockSlot(d, kind), value, length);
  d.block.length[kind] = length;
  d.block.seen[kind] = 1;
  d.block.cut[kind] = cut ? 1 : 0;
}

// An indexed field (RFC 7541 6.1).
template <uint32_t R>
HpackResult indexedField(HpackDecoder<R>& d, uint64_t index) {
  if (index == 0) return HpackResult::kError;
  d.parse.fieldSeen = 1;
  if (index <= kStaticCount) {
    const StaticEntry& s = kStaticTable[index];
    if (s.kind != kHpackOther) {
      takeIntoBlock(d, s.kind, s.value.data(), static_cast<uint16_t>(s.value.size()), false);
    }
    return HpackResult::kOk;
  }
  if (index - kStaticCount > d.count) return HpackResult::kError;
  const HpackEntry& e = dynamicEntry(d, static_cast<uint32_t>(index - kStaticCount - 1));
  if (e.kind == kHpackOther || !blockTakes(d, e.kind)) return HpackResult::kOk;
  if (!ringHolds(d, e)) return HpackResult::kTableCap;
  char* slot = blockSlot(d, e.kind);
  ringCopy(d, e.valueAt, e.keptLength, slot);
  d.block.length[e.kind] = e.keptLength;
  d.block.seen[e.kind] = 1;
  d.block.cut[e.kind] = e.cut;
  return HpackResult::kOk;
}

// The name of a literal given by index: its kind and length.
template <uint32_t R>
HpackResult indexedName(HpackDecoder<R>& d, uint64_t index) {
  HpackParse& p = d.parse;
  if (index <= kStaticCount) {
    p.nameKind = kStaticTable[index].kind;
    p.nameLength = static_cast<uint32_t>(kStaticTable[index].name.size());
    return HpackResult::kOk;
  }
  if (index - kStaticCount > d.count) return HpackResult::kError;
  const HpackEntry& e = dynamicEntry(d, static_cast<uint32_t>(index - kStaticCount - 1));
  p.nameKind = e.kind;
  p.nameLength = e.nameLength;
  return HpackResult::kOk;
}

template <uint32_t R>
HpackResult sizeUpdate(HpackDecoder<R>& d, uint64_t size) {
  if (d.parse.fieldSeen != 0 || size > d.limit) return HpackResult::kError;
  d.maxSize = static_cast<uint32_t>(size);
  evictTo(d, size);
  return HpackResult::kOk;
}

template <uint32_t R>
void beginValue(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  p.valueLength = 0;
  p.keptLength = 0;
  p.valueCut = 0;
  p.toBlock = blockTakes(d, p.nameKind) ? 1 : 0;
}

// The literal's name ended: recognise it among the kept kinds.
template <uint32_t R>
void endName(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  p.nameKind = kHpackOther;
  if (p.nameLength > sizeof p.name) return;
  for (uint8_t kind = kHpackMethod; kind < kHpackKinds; ++kind) {
    if (kKindName[kind] == std::string_view(p.name, p.nameLength)) {
      p.nameKind = kind;
      return;
    }
  }
}

template <uint32_t R>
HpackResult endField(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  p.fieldSeen = 1;
  if (p.toBlock != 0) {
    d.block.length[p.nameKind] = p.keptLength;
    d.block.seen[p.nameKind] = 1;
    d.block.cut[p.nameKind] = p.valueCut;
  }
  if (p.representation != kIncremental) return HpackResult::kOk;
  uint64_t size = uint64_t{p.nameLength} + p.valueLength + 32;
  evictTo(d, d.maxSize >= size ? d.maxSize - size : 0);
  if (size > d.maxSize) return HpackResult::kOk;  // RFC 7541 4.4: the table is left empty
  if (d.count == kHpackEntries || p.nameLength > 0xFFFF) return HpackResult::kTableCap;
  HpackEntry& e = d.entries[(d.first + d.count) % kHpackEntries];
  e.size = static_cast<uint32_t>(size);
  e.valueAt = d.ringEnd;
  e.nameLength = static_cast<uint16_t>(p.nameLength);
  e.keptLength = p.nameKind == kHpackOther ? 0 : p.keptLength;
  e.kind = p.nameKind;
  e.cut = p.valueCut;
  d.ringEnd += e.keptLength;
  ++d.count;
  d.tableSize += e.size;
  return HpackResult::kOk;
}

// One decoded byte of the literal's name.
inline void nameByte(HpackParse& p, char c) {
  if (p.nameHave < sizeof p.name) p.name[p.nameHave++] = c;
  ++p.nameLength;
}

// One decoded byte of the value: kept in the block and, when it is indexed, in the ring.
template <uint32_t R>
void valueByte(HpackDecoder<R>& d, char c) {
  HpackParse& p = d.parse;
  ++p.valueLength;
  if (p.nameKind == kHpackOther) return;
  if (p.keptLength == kHpackBound[p.nameKind]) {
    p.valueCut = 1;
    return;
  }
  if (p.toBlock != 0) blockSlot(d, p.nameKind)[p.keptLength] = c;
  if (p.representation == kIncremental) d.ring[(d.ringEnd + p.keptLength) % R] = c;
  ++p.keptLength;
}

// Feeds Huffman-coded bytes, emitting each whole symbol, four bits a step. False on EOS.
template <class Emit>
bool huffmanBytes(HpackParse& p, const uint8_t* data, size_t length, Emit emit) {
  uint8_t state = p.huffmanState;
  uint8_t fails = 0;
  for (size_t i = 0; i < length; ++i) {
    const HuffmanStep& high = kHuffmanAutomaton.step[state][data[i] >> 4];
    if ((high.flags & kHuffmanEmits) != 0) emit(static_cast<char>(high.symbol));
    const HuffmanStep& low = kHuffmanAutomaton.step[high.next][data[i] & 0xF];
    if ((low.flags & kHuffmanEmits) != 0) emit(static_cast<char>(low.symbol));
    fails |= high.flags | low.flags;
    state = low.next;
  }
  p.huffmanState = state;
  return (fails & kHuffmanFails) == 0;
}

// The string ended: what is left must be padding, at most 7 bits, all ones.
inline bool huffmanEnd(const HpackParse& p) { return kHuffmanAutomaton.accepts[p.huffmanState]; }

// Starts a string whose length's first byte is `b`; answers whether the length is complete.
inline bool stringLengthStart(HpackParse& p, uint8_t b) {
  p.huffman = (b & 0x80) != 0 ? 1 : 0;
  p.huffmanState = 0;
  p.integer = b & 0x7F;
  p.shift = 0;
  return p.integer < 0x7F;
}

// A further byte of an integer; false when it is too large.
inline bool integerMore(HpackParse& p, uint8_t b, bool* done) {
  if (p.shift > 28) return false;
  p.integer += uint64_t{b & 0x7Fu} << p.shift;
  p.shift = static_cast<uint8_t>(p.shift + 7);
  if (p.integer > kIntegerMax) return false;
  *done = (b & 0x80) == 0;
  return true;
}

// The representation's integer is complete.
template <uint32_t R>
HpackResult representationInteger(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  switch (p.representation) {
    case kIndexed:
      p.phase = kRepresentation;
      return indexedField(d, p.integer);
    case kSizeUpdate:
      p.phase = kRepresentation;
      return sizeUpdate(d, p.integer);
    default:
      if (p.integer == 0) {
        p.phase = kNameLength;
        return HpackResult::kOk;
      }
      p.phase = kValueLength;
      return indexedName(d, p.integer);
  }
}

template <uint32_t R>
HpackResult nameLengthDone(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  p.stringLeft = static_cast<uint32_t>(p.integer);
  p.nameLength = 0;
  p.nameHave = 0;
  p.phase = kNameBody;
  if (p.stringLeft == 0) {
    endName(d);
    p.phase = kValueLength;
  }
  return HpackResult::kOk;
}

template <uint32_t R>
HpackResult valueLengthDone(HpackDecoder<R>& d) {
  HpackParse& p = d.parse;
  p.stringLeft = static_cast<uint32_t>(p.integer);
  beginValue(d);
  p.phase = kValueBody;
  if (p.stringLeft == 0) {
    p.phase = kRepresentation;
    return endField(d);
  }
  return HpackResult::kOk;
}

}  // namespace

template <uint32_t R>
void hpackStart(HpackDecoder<R>& d, uint32_t limit) {
  d.first = 0;
  d.count = 0;
  d.tableSize = 0;
  d.maxSize = limit < kHpackDefaultTableSize ? limit : kHpackDefaultTableSize;
  d.limit = limit;
  d.ringEnd = 0;
  std::memset(&d.parse, 0, sizeof d.parse);
  std::memset(&d.block, 0, sizeof d.block.length + sizeof d.block.seen + sizeof d.block.cut);
}

template <uint32_t R>
void hpackBeginBlock(HpackDecoder<R>& d) {
  d.parse.phase = kRepresentation;
  d.parse.fieldSeen = 0;
  std::memset(d.block.seen, 0, sizeof d.block.seen);
  std::memset(d.block.length, 0, sizeof d.block.length);
  std::memset(d.block.cut, 0, sizeof d.block.cut);
}

template <uint32_t R>
HpackResult hpackFeed(HpackDecoder<R>& d, const uint8_t* data, size_t length) {
  HpackParse& p = d.parse;
  size_t i = 0;
  while (i < length) {
    HpackResult result = HpackResult::kOk;
    bool done = false;
    switch (p.phase) {
      case kRepresentation: {
        uint8_t b = data[i++];
        uint8_t mask;
        if ((b & 0x80) != 0) {
          p.representation = kIndexed;
          mask = 0x7F;
        } else if ((b & 0x40) != 0) {
          p.representation = kIncremental;
          mask = 0x3F;
        } else if ((b & 0x20) != 0) {
          p.representation = kSizeUpdate;
          mask = 0x1F;
        } else {
          p.representation = kNotIndexed;  // without indexing or never indexed
          mask = 0x0F;
        }
        p.integer = b & mask;
        p.shift = 0;
        if (p.integer < mask) {
          result = representationInteger(d);
        } else {
          p.phase = kIndexMore;
        }
        break;
      }
      case kIndexMore:
        if (!integerMore(p, data[i++], &done)) return HpackResult::kError;
        if (done) result = representationInteger(d);
        break;
      case kNameLength:
        if (stringLengthStart(p, data[i++])) {
          result = nameLengthDone(d);
        } else {
          p.phase = kNameLengthMore;
        }
        break;
      case kNameLengthMore:
        if (!integerMore(p, data[i++], &done)) return HpackResult::kError;
        if (done) result = nameLengthDone(d);
        break;
      case kValueLength:
        if (stringLengthStart(p, data[i++])) {
          result = valueLengthDone(d);
        } else {
          p.phase = kValueLengthMore;
        }
        break;
      case kValueLengthMore:
        if (!integerMore(p, data[i++], &done)) return HpackResult::kError;
        if (done) result = valueLengthDone(d);
        break;
      case kNameBody:
      case kValueBody: {
        size_t take = length - i < p.stringLeft ? length - i : p.stringLeft;
        const uint8_t* run = data + i;
        i += take;
        p.stringLeft -= static_cast<uint32_t>(take);
        bool name = p.phase == kNameBody;
        // A value nobody needs -- not kept, not indexed -- is stepped over undecoded.
        bool needed = name || p.nameKind != kHpackOther || p.representation == kIncremental;
        if (needed) {
          if (p.huffman != 0) {
            bool ok = name ? huffmanBytes(p, run, take, [&](char c) { nameByte(p, c); })
                      : p.nameKind == kHpackOther
                          ? huffmanBytes(p, run, take, [&](char) { ++p.valueLength; })
                          : huffmanBytes(p, run, take, [&](char c) { valueByte(d, c); });
            if (!ok) return HpackResult::kError;
          } else if (name) {
            for (size_t k = 0; k < take; ++k) nameByte(p, static_cast<char>(run[k]));
          } else if (p.nameKind == kHpackOther) {
            p.valueLength += static_cast<uint32_t>(take);
          } else {
            for (size_t k = 0; k < take; ++k) valueByte(d, static_cast<char>(run[k]));
          }
        }
        if (p.stringLeft > 0) break;
        if (needed && p.huffman != 0 && !huffmanEnd(p)) return HpackResult::kError;
        if (name) {
          endName(d);
          p.phase = kValueLength;
        } else {
          p.phase = kRepresentation;
          result = endField(d);
        }
        break;
      }
      default:
        return HpackResult::kError;
    }
    if (result != HpackResult::kOk) return result;
  }
  return HpackResult::kOk;
}

template <uint32_t R>
HpackResult hpackEndBlock(HpackDecoder<R>& d) {
  return d.parse.phase == kRepresentation ? HpackResult::kOk : HpackResult::kError;
}

template <uint32_t R>
const char* hpackField(const HpackDecoder<R>& d, HpackKind kind, uint16_t* length, bool* cut) {
  if (kind <= kHpackOther || kind >= kHpackKinds || d.block.seen[kind] == 0) return nullptr;
  *length = d.block.length[kind];
  *cut = d.block.cut[kind] != 0;
  return blockSlot(const_cast<HpackDecoder<R>&>(d), kind);
}

int64_t hpackHuffmanDecode(const uint8_t* data, size_t length, char* out, size_t capacity) {
  HpackParse p{};
  int64_t decoded = 0;
  bool ok = huffmanBytes(p, data, length, [&](char c) {
    if (static_cast<size_t>(decoded) < capacity) out[decoded] = c;
    ++decoded;
  });
  if (!ok || !huffmanEnd(p)) return -1;
  return decoded;
}

template void hpackStart(HpackRequestDecoder&, uint32_t);
template void hpackStart(HpackResponseDecoder&, uint32_t);
template void hpackBeginBlock(HpackRequestDecoder&);
template void hpackBeginBlock(HpackResponseDecoder&);
template HpackResult hpackFeed(HpackRequestDecoder&, const uint8_t*, size_t);
template HpackResult hpackFeed(HpackResponseDecoder&, const uint8_t*, size_t);
template HpackResult hpackEndBlock(HpackRequestDecoder&);
template HpackResult hpackEndBlock(HpackResponseDecoder&);
template const char* hpackField(const HpackRequestDecoder&, HpackKind, uint16_t*, bool*);
template const char* hpackField(const HpackResponseDecoder&, HpackKind, uint16_t*, bool*);

}  // namespace vostrel
