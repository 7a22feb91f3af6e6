// http_framing.h -- what the request and response scanners share: the phases and flags kept in
// FramingState, the header names that matter, and the header-line and body phases of the
// byte-wise scanner. Internal to the scanners (http_stream.h is their interface).
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/counting/http_stream.h"

namespace vostrel::framing {

enum Phase : uint8_t {
  kStart = 0,  // request: CR/LF before a request line; response: the letters "HTTP"
  kMethod,
  kTarget,
  kVersion,
  kVersionDigit,
  kLineEnd,
  kStatusVersion,
  kStatusSpace,
  kStatusCode,
  kStatusRest,
  kLineStart,  // the first byte of a header line (or of the blank line)
  kName,
  kValue,
  kSkipLine,
  kBlankLf,
  kAwaitBody,  // response head ended; beginResponseBody picks the body's framing
  kBody,
  kChunkSize,
  kChunkExt,
  kChunkData,
  kChunkCr,
  kChunkLf,
  kUntilClose,
  kLost,    // response framing lost; nothing read until resyncResponse
  kOpaque,  // bytes only for the rest of the connection
};

enum Flag : uint32_t {
  kReady = 1U << 0,        // the request was reported ready
  kHostSeen = 1U << 1,     // a Host line was read (the first one counts)
  kHostCut = 1U << 2,      // its value was longer than kHostBound
  kHostPending = 1U << 3,  // the Host value ended; ready at the end of its line
  kUrlCut = 1U << 4,
  kChunked = 1U << 5,
  kHasLength = 1U << 6,
  kTrailer = 1U << 7,  // reading the trailer lines after the last chunk
  kTooLong = 1U << 8,
  kDigits = 1U << 9,        // the value being read has digits
  kOtherCoding = 1U << 10,  // a transfer coding other than a final chunked
};

enum Field : uint8_t { kNoField = 0, kHostField, kLengthField, kEncodingField, kVoStatusField };

inline constexpr uint64_t kNumberCap = uint64_t{1} << 56;  // larger lengths are not followed
inline constexpr uint8_t kMethodCap = 32;
inline constexpr uint64_t kCodingCap = 64;  // bytes of a Transfer-Encoding value

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isControl(unsigned char c) { return c < 32 || c == 127; }
inline char lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The first byte in [p, end) that is a space or a control byte, or `end`: where a request target
// or a Host value ends. Sixteen bytes at a time while they lie within [p, readable), which may
// reach past `end` (the rest of the head): a stop found beyond `end` answers `end`.
inline const char* firstSpaceOrControl(const char* p, const char* end, const char* readable) {
#ifdef __SSE2__
  const __m128i above = _mm_set1_epi8(0x21);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (p < end && readable - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte passes when it is at least '!' (unsigned) and not DEL.
    const __m128i plain = _mm_cmpeq_epi8(_mm_max_epu8(bytes, above), bytes);
    const __m128i stop =
        _mm_or_si128(_mm_cmpeq_epi8(plain, _mm_setzero_si128()), _mm_cmpeq_epi8(bytes, del));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      const char* found = p + __builtin_ctz(static_cast<unsigned>(mask));
      return found < end ? found : end;
    }
    p += 16;
  }
  if (p >= end) return end;
#else
  (void)readable;
#endif
  while (p < end && *p != ' ' && !isControl(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// RFC 9110 token characters: what a method may be made of.
inline bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

inline int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool nameIs(const char* name, size_t nameLength, const char* literal, bool anyCase) {
  size_t length = std::strlen(literal);
  if (nameLength != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (anyCase ? lower(static_cast<unsigned char>(c)) != literal[i] : c != literal[i]) {
      return false;
    }
  }
  return true;
}

// The header whose value matters, by its name; Host and Vo-Status exactly as written (as the
// whole-head scanner takes them), the framing headers in any case. `flags` are the message's.
inline Field fieldOfName(const char* name, size_t length, uint32_t flags, bool request) {
  if ((flags & kTrailer) != 0) return kNoField;
  switch (length) {  // the length first: most header names are none of these
    case 4:
      return request && (flags & kHostSeen) == 0 && nameIs(name, length, "Host", false) ? kHostField
                                                                                        : kNoField;
    case 9:
      return !request && nameIs(name, length, "Vo-Status", false) ? kVoStatusField : kNoField;
    case 14:
      return nameIs(name, length, "content-length", true) ? kLengthField : kNoField;
    case 17:
      return nameIs(name, length, "transfer-encoding", true) ? kEncodingField : kNoField;
    default:
      return kNoField;
  }
}

// The same for the name the byte-wise scanner gathered (a longer one is kept as 21 bytes,
// which no field has).
inline Field fieldOf(const FramingState& f, bool request) {
  return fieldOfName(f.name, f.nameLength, f.flags, request);
}

// The first letters of the names fieldOf knows; every other line is stepped over unread. One
// bit per letter from 'C' to 't'.
inline bool mayBeField(unsigned char c, bool request) {
  constexpr auto bit = [](char letter) { return uint64_t{1} << (letter - 'C'); };
  constexpr uint64_t kBoth = bit('C') | bit('c') | bit('T') | bit('t');
  constexpr uint64_t kRequest = kBoth | bit('H');
  constexpr uint64_t kResponse = kBoth | bit('V');
  const unsigned offset = static_cast<unsigned>(c) - 'C';
  return offset < 64 && (((request ? kRequest : kResponse) >> offset) & 1) != 0;
}

// A header name compared eight bytes at a time with the case bit of its letters set, which is
// exact: x | 0x20 is a lower-case letter only for that letter and its capital. The words are
// little-endian, at 0, 8, ... and one ending with the name (overlapping the one before).
struct FoldedName {
  const char* text;  // lower case, for a big-endian machine
  size_t length;
  int words;
  size_t offset[3];
  uint64_t word[3];
  uint64_t caseBits[3];
};

constexpr FoldedName foldedName(const char* text, size_t length) {
  FoldedName name{};
  name.text = text;
  name.length = length;
  for (size_t at = 0; name.words < 3; at += 8) {
    if (at + 8 > length) at = length - 8;
    name.offset[name.words] = at;
    for (size_t i = 0; i < 8; ++i) {
      const char c = text[at + i];
      name.word[name.words] |= uint64_t{static_cast<unsigned char>(c)} << (8 * i);
      if (c >= 'a' && c <= 'z') name.caseBits[name.words] |= uint64_t{0x20} << (8 * i);
    }
    ++name.words;
    if (at + 8 == length) break;
  }
  return name;
}

inline constexpr FoldedName kContentLength = foldedName("content-length", 14);
inline constexpr FoldedName kTransferEncoding = foldedName("transfer-encoding", 17);

inline uint64_t wordAt(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The bytes at `p` are `name` in any case of its letters.
inline bool sameFoldedName(const char* p, const FoldedName& name) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t differ = 0;
    for (int i = 0; i < name.words; ++i) {
      differ |= (wordAt(p + name.offset[i]) | name.caseBits[i]) ^ name.word[i];
    }
    return differ == 0;
  }
  return nameIs(p, name.length, name.text, true);
}

// The length of the known name of `field` (not kNoField).
inline ptrdiff_t nameLengthOf(Field field) {
  switch (field) {
    case kHostField:
      return 4;
    case kVoStatusField:
      return 9;
    case kLengthField:
      return 14;
    default:
      return 17;
  }
}

// fieldOfName for a header line of a head read in one pass ([line, next), `next` its LF), with
// no search for the colon: each known name is tried at its own length, the colon right after
// it. The same answer, since no known name has a colon in it.
[[gnu::always_inline]] inline Field fieldOfLine(const char* line, const char* next, uint32_t flags,
                                                bool request) {
  if ((flags & kTrailer) != 0) return kNoField;
  const ptrdiff_t room = next - line;  // line[room] is the LF: readable
  switch (line[0]) {
    case 'H':
      return request && (flags & kHostSeen) == 0 && room >= 4 && line[4] == ':' &&
                     std::memcmp(line, "Host", 4) == 0
                 ? kHostField
                 : kNoField;
    case 'V':
      return !request && room >= 9 && line[9] == ':' && std::memcmp(line, "Vo-Status", 9) == 0
                 ? kVoStatusField
                 : kNoField;
    case 'C':
    case 'c':
      return room >= 14 && line[14] == ':' && sameFoldedName(line, kContentLength) ? kLengthField
                                                                                   : kNoField;
    case 'T':
    case 't':
      return room >= 17 && line[17] == ':' && sameFoldedName(line, kTransferEncoding)
                 ? kEncodingField
                 : kNoField;
    default:
      return kNoField;
  }
}

// The line feeds of a head read in one pass, in order, sixty-four bytes at a time (a head's
// lines average some thirty bytes: one mask serves two or three of them). Reads only within
// [readable, limit): a last short block is read as the sixteen bytes that end at `limit` when
// the bytes before allow it.
class LineFeeds {
 public:
  LineFeeds(const char* readable, const char* from, const char* limit)
      : readable_(readable), chunk_(from), limit_(limit) {
    mask_ = chunk_ < limit_ ? chunkMask() : 0;
  }

  // The first line feed not yet answered, or null when none is left before `limit`.
  const char* next() {
#ifdef __SSE2__
    while (mask_ == 0) {
      chunk_ += kChunk;
      if (chunk_ >= limit_) return nullptr;
      mask_ = chunkMask();
    }
    const char* feed = chunk_ + __builtin_ctzll(mask_);
    mask_ &= mask_ - 1;
    return feed;
#else
    const void* feed = std::memchr(chunk_, '\n', limit_ - chunk_);
    if (feed == nullptr) return nullptr;
    chunk_ = static_cast<const char*>(feed) + 1;
    return static_cast<const char*>(feed);
#endif
  }

 private:
  static constexpr ptrdiff_t kBlock = 16;
  static constexpr ptrdiff_t kChunk = 64;

#ifdef __SSE2__
  static uint64_t feedsIn(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  }

  // The feeds of the `left` (< 16) bytes at `block`.
  uint64_t shortBlock(const char* block, ptrdiff_t left) const {
    if (block - readable_ >= kBlock - left) return feedsIn(limit_ - kBlock) >> (kBlock - left);
    uint64_t mask = 0;
    for (ptrdiff_t i = 0; i < left; ++i) {
      if (block[i] == '\n') mask |= uint64_t{1} << i;
    }
    return mask;
  }
#endif

  uint64_t chunkMask() const {
#ifdef __SSE2__
    const ptrdiff_t left = limit_ - chunk_;
    if (left >= kChunk) {
      return feedsIn(chunk_) | feedsIn(chunk_ + 16) << 16 | feedsIn(chunk_ + 32) << 32 |
             feedsIn(chunk_ + 48) << 48;
    }
    uint64_t mask = 0;
    ptrdiff_t at = 0;
    for (; at + kBlock <= left; at += kBlock) mask |= feedsIn(chunk_ + at) << at;
    if (at < left) mask |= shortBlock(chunk_ + at, left - at) << at;
    return mask;
#else
    return 0;
#endif
  }

  const char* readable_;
  const char* chunk_;  // the sixty-four bytes mask_ describes
  const char* limit_;
  uint64_t mask_ = 0;  // their line feeds not yet answered
};

// A message's framing from its first byte, in `phase`. name[] is left: it is read only up to
// nameLength.
inline void startFraming(FramingState& f, Phase phase) {
  f.phase = phase;
  f.index = 0;
  f.field = kNoField;
  f.nameLength = 0;
  f.headBytes = 0;
  f.flags = 0;
  f.number = 0;
  f.remaining = 0;
}

inline void startHeaderValue(FramingState& f, Field field) {
  f.field = field;
  f.index = 0;
  f.number = 0;
  f.flags &= ~kDigits;
  f.phase = kValue;
}

inline void startChunkSize(FramingState& f) {
  f.phase = kChunkSize;
  f.number = 0;
  f.index = 0;
}

// Picks the body after a head; kStart when there is none.
inline void startBody(FramingState& f) {
  if ((f.flags & kChunked) != 0) {
    startChunkSize(f);
  } else if ((f.flags & kHasLength) != 0 && f.remaining > 0) {
    f.phase = kBody;
  } else {
    f.phase = kStart;
  }
}

// The end of one Transfer-Encoding line: chunked only as the final coding.
inline void endCodingValue(FramingState& f) {
  if (f.index == 7) {
    f.flags |= kChunked;
    f.flags &= ~kOtherCoding;
  } else {
    f.flags &= ~kChunked;
    f.flags |= kOtherCoding;
  }
}

// One byte of a Transfer-Encoding value: matches "chunked" token by token (index 8: the
// current token is something else). False when the value is too long to follow.
inline bool codingByte(FramingState& f, unsigned char c) {
  if (++f.number > kCodingCap) return false;
  if (c == ',') {
    f.index = 0;
  } else if (c == ' ' || c == '\t' || c == '\r') {
    // white space around tokens
  } else if (f.index < 7 && lower(c) == "chunked"[f.index]) {
    ++f.index;
  } else {
    f.index = 8;
  }
  return true;
}

inline StreamStep bytesOnly(FramingState& f, size_t length) {
  f.phase = kOpaque;
  return {length, StreamEvent::kBytesOnly};
}

inline StreamStep lost(FramingState& f, size_t length) {
  f.phase = kLost;
  return {length, StreamEvent::kFramingLost};
}

// Marks the request ready (once); answers whether it had not been.
inline bool makeReady(FramingState& f) {
  if ((f.flags & kReady) != 0) return false;
  f.flags |= kReady;
  f.flags &= ~kHostPending;
  return true;
}

inline bool headOverBound(FramingState& f) {
  if (f.headBytes <= kHeadBound || (f.flags & kReady) != 0) return false;
  f.flags |= kTooLong;
  return makeReady(f);
}

// The shared phases for one step: header lines, the blank line, bodies and chunks. `request`
// selects the header names and what a framing error means (request: bytes only; response:
// lost). On a head's end it sets *headEnded, on a body's end *bodyEnded, and returns; a phase
// of one direction only returns at once for the caller to handle.
StreamStep sharedStep(FramingState& f, const char* data, size_t length, size_t& position,
                      bool request, bool* headEnded, bool* bodyEnded);

// One byte of a header value. Answers false on a value that cannot be followed. The scan of
// the direction that is not reading is null.
bool valueByte(RequestScan* scan, ResponseScan* response, FramingState& f, unsigned char c);

// A whole Content-Length value [value, next) of a head read in one pass; false when it is no
// number the byte-wise scanner would take (the head then goes the byte-wise way).
bool wholeLengthValue(FramingState& f, const char* value, const char* next);

// A whole Transfer-Encoding value, through the byte-wise scanner's coding reader.
bool wholeCodingValue(FramingState& f, const char* value, const char* next);

// The header lines of a head read in one pass, from `line` up to its blank line: for each line
// whose name fieldOf knows, onField(field, value, next) with the value's first byte and the
// line's LF; false from it refuses the head. `request` also asks for CR LF line ends. `feeds`
// walks [.., limit) and has answered every line feed before `line`. Answers the byte just past
// the blank line, or null when the head does not end within `limit` or must go the byte-wise
// way.
template <typename OnField>
const char* wholeHeaderLines(FramingState& f, LineFeeds& feeds, const char* line, const char* limit,
                             bool request, OnField onField) {
  for (;;) {
    if (line >= limit) return nullptr;  // the head goes on beyond these bytes (or its bound)
    if (*line == '\r') {
      if (line + 1 >= limit || line[1] != '\n') return nullptr;
      return line + 2;
    }
    if (*line == '\n') return nullptr;  // a bare LF blank line: the byte-wise way
    // Every line starts just past the feed before it, so the next feed is this line's.
    const char* next = feeds.next();
    if (next == nullptr || (request && next[-1] != '\r')) return nullptr;
    if (mayBeField(static_cast<unsigned char>(*line), request)) {
      Field field = fieldOfLine(line, next, f.flags, request);
      if (field != kNoField) {
        const char* colon = line + nameLengthOf(field);
        if (!onField(field, colon + 1, next)) return nullptr;
      }
    }
    line = next + 1;
  }
}

// The framing values a head read in one pass leaves, as the byte-wise scanner would at the
// head's end.
inline void endWholeHead(FramingState& out, const FramingState& read, size_t headLength) {
  out.flags = read.flags;
  out.remaining = read.remaining;
  out.headBytes = static_cast<uint32_t>(headLength);
  out.field = kNoField;
  out.index = 0;
  out.number = 0;
  out.nameLength = 0;
}

}  // namespace vostrel::framing
