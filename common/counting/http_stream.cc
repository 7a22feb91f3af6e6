// http_stream.cc -- the incremental request and response framing scanners.
//
// One byte-driven state machine serves both directions: the start line differs (request line
// or status line), the header lines and the body framing (Content-Length, chunked, until close)
// are shared. Header lines the meter has no use for are stepped over with memchr, bodies by
// arithmetic, so the bytes of a body are never read.
#include "common/counting/http_stream.h"

#include <climits>
#include <cstring>

namespace vostrel {
namespace {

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

constexpr uint64_t kNumberCap = uint64_t{1} << 56;  // larger lengths are not followed
constexpr uint8_t kMethodCap = 32;
constexpr uint64_t kCodingCap = 64;  // bytes of a Transfer-Encoding value

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isControl(unsigned char c) { return c < 32 || c == 127; }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// RFC 9110 token characters: what a method may be made of.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool nameIs(const FramingState& f, const char* literal, bool anyCase) {
  size_t length = std::strlen(literal);
  if (f.nameLength != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = f.name[i];
    if (anyCase ? lower(static_cast<unsigned char>(c)) != literal[i] : c != literal[i]) {
      return false;
    }
  }
  return true;
}

// The header whose value matters, by its name; Host and Vo-Status exactly as written (as the
// whole-head scanner takes them), the framing headers in any case.
Field fieldOf(const FramingState& f, bool request) {
  if ((f.flags & kTrailer) != 0) return kNoField;
  switch (f.nameLength) {  // the length first: most header names are none of these
    case 4:
      return request && (f.flags & kHostSeen) == 0 && nameIs(f, "Host", false) ? kHostField
                                                                               : kNoField;
    case 9:
      return !request && nameIs(f, "Vo-Status", false) ? kVoStatusField : kNoField;
    case 14:
      return nameIs(f, "content-length", true) ? kLengthField : kNoField;
    case 17:
      return nameIs(f, "transfer-encoding", true) ? kEncodingField : kNoField;
    default:
      return kNoField;
  }
}

// The first letters of the names fieldOf knows; every other line is stepped over unread.
bool mayBeField(unsigned char c, bool request) {
  switch (c) {
    case 'C':
    case 'c':
    case 'T':
    case 't':
      return true;
    case 'H':
      return request;
    case 'V':
      return !request;
    default:
      return false;
  }
}

void startHeaderValue(FramingState& f, Field field) {
  f.field = field;
  f.index = 0;
  f.number = 0;
  f.flags &= ~kDigits;
  f.phase = kValue;
}

void startChunkSize(FramingState& f) {
  f.phase = kChunkSize;
  f.number = 0;
  f.index = 0;
}

// Picks the body after a head; kStart when there is none.
void startBody(FramingState& f) {
  if ((f.flags & kChunked) != 0) {
    startChunkSize(f);
  } else if ((f.flags & kHasLength) != 0 && f.remaining > 0) {
    f.phase = kBody;
  } else {
    f.phase = kStart;
  }
}

// The end of one Transfer-Encoding line: chunked only as the final coding.
void endCodingValue(FramingState& f) {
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
bool codingByte(FramingState& f, unsigned char c) {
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

StreamStep bytesOnly(FramingState& f, size_t length) {
  f.phase = kOpaque;
  return {length, StreamEvent::kBytesOnly};
}

StreamStep lost(FramingState& f, size_t length) {
  f.phase = kLost;
  return {length, StreamEvent::kFramingLost};
}

// Marks the request ready (once); answers whether it had not been.
bool makeReady(FramingState& f) {
  if ((f.flags & kReady) != 0) return false;
  f.flags |= kReady;
  f.flags &= ~kHostPending;
  return true;
}

bool headOverBound(FramingState& f) {
  if (f.headBytes <= kHeadBound || (f.flags & kReady) != 0) return false;
  f.flags |= kTooLong;
  return makeReady(f);
}

void beginRequest(RequestScan& scan) {
  FramingState& f = scan.framing;
  f.phase = kMethod;
  f.index = 0;
  f.field = kNoField;
  f.nameLength = 0;
  f.headBytes = 0;
  f.flags = 0;
  f.number = 0;
  f.remaining = 0;
  scan.methodLength = 0;
  scan.hostLength = 0;
  scan.urlLength = 0;
}

// The shared phases for one step. `request` selects the header names and what a framing error
// means (request: bytes only; response: lost). On a head's end it sets *headEnded and returns.
StreamStep sharedStep(FramingState& f, const char* data, size_t length, size_t& position,
                      bool request, bool* headEnded, bool* bodyEnded) {
  // The position in a local the compiler may keep in a register (the bytes are chars, which
  // may alias anything, so a reference would be stored at every step); written back on return.
  size_t at = position;
  struct WriteBack {
    size_t& to;
    const size_t& from;
    ~WriteBack() { to = from; }
  } writeBack{position, at};
  auto fail = [&]() { return request ? bytesOnly(f, length) : lost(f, length); };
  while (at < length) {
    auto c = static_cast<unsigned char>(data[at]);
    switch (f.phase) {
      case kLineStart:
        if (c == '\r') {
          f.phase = kBlankLf;
          ++at;
          ++f.headBytes;
          break;
        }
        if (c == '\n') {
          ++at;
          ++f.headBytes;
          *headEnded = true;
          return {at, StreamEvent::kNone};
        }
        if (mayBeField(c, request) && (f.flags & kTrailer) == 0) {
          f.nameLength = 0;
          f.field = kNoField;
          f.phase = kName;
          break;
        }
        f.phase = kSkipLine;  // no header the meter reads starts with this letter
        [[fallthrough]];
      case kSkipLine: {
        const void* feed = std::memchr(data + at, '\n', length - at);
        if (feed == nullptr) {
          f.headBytes += static_cast<uint32_t>(length - at);
          at = length;
          if (request && headOverBound(f)) return {at, StreamEvent::kRequestReady};
          break;
        }
        size_t next = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
        f.headBytes += static_cast<uint32_t>(next - at);
        at = next;
        f.phase = kLineStart;
        if ((f.flags & kHostPending) != 0 && makeReady(f)) return {at, StreamEvent::kRequestReady};
        if (request && headOverBound(f)) return {at, StreamEvent::kRequestReady};
        break;
      }
      case kBlankLf:
        if (c != '\n') return fail();
        ++at;
        ++f.headBytes;
        *headEnded = true;
        return {at, StreamEvent::kNone};
      case kName: {
        // The name runs to its colon; no byte of it needs more than a copy.
        size_t start = at;
        while (at < length && data[at] != ':' && data[at] != '\n') ++at;
        size_t run = at - start;
        size_t room = f.nameLength < sizeof f.name ? sizeof f.name - f.nameLength : 0;
        std::memcpy(f.name + f.nameLength, data + start, run < room ? run : room);
        size_t named = f.nameLength + run;
        f.nameLength = static_cast<uint8_t>(named > sizeof f.name ? sizeof f.name + 1 : named);
        f.headBytes += static_cast<uint32_t>(run);
        if (at == length) break;
        c = static_cast<unsigned char>(data[at]);
        ++at;
        ++f.headBytes;
        if (c == '\n') {
          f.phase = kLineStart;  // a line without a colon says nothing
          break;
        }
        Field field = fieldOf(f, request);
        if (field == kNoField) {
          f.phase = kSkipLine;
        } else {
          startHeaderValue(f, field);
        }
        break;
      }
      case kBody:
      case kChunkData: {
        uint64_t available = length - at;
        uint64_t take = available < f.remaining ? available : f.remaining;
        f.remaining -= take;
        at += static_cast<size_t>(take);
        if (f.remaining == 0) {
          if (f.phase == kChunkData) {
            f.phase = kChunkCr;
          } else {
            *bodyEnded = true;
            return {at, StreamEvent::kNone};
          }
        }
        break;
      }
      case kChunkSize: {
        ++at;
        int value = hexValue(c);
        if (value >= 0) {
          f.number = f.number * 16 + static_cast<uint64_t>(value);
          if (f.number > kNumberCap) return fail();
          f.index = 1;
          break;
        }
        if (f.index == 0) return fail();
        if (c != '\n') {
          if (c != ';' && c != ' ' && c != '\t' && c != '\r') return fail();
          f.phase = kChunkExt;
          break;
        }
      }
        [[fallthrough]];
      case kChunkExt:
        if (f.phase == kChunkExt) {
          const void* feed = std::memchr(data + at, '\n', length - at);
          if (feed == nullptr) {
            at = length;
            break;
          }
          at = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
        }
        if (f.number == 0) {  // the last chunk: trailer lines up to a blank line
          f.flags |= kTrailer;
          f.phase = kLineStart;
        } else {
          f.remaining = f.number;
          f.phase = kChunkData;
        }
        break;
      case kChunkCr:
        ++at;
        if (c == '\r') {
          f.phase = kChunkLf;
        } else if (c == '\n') {
          startChunkSize(f);
        } else {
          return fail();
        }
        break;
      case kChunkLf:
        ++at;
        if (c != '\n') return fail();
        startChunkSize(f);
        break;
      default:
        return {at, StreamEvent::kNone};  // a direction-specific phase: the caller goes on
    }
  }
  return {at, StreamEvent::kNone};
}

// One byte of a header value, at `at`. Answers false on a value that cannot be followed.
bool valueByte(RequestScan* scan, ResponseScan* response, FramingState& f, unsigned char c) {
  switch (f.field) {
    case kHostField:
      if (f.index == 0 && (c == ' ' || c == '\t')) return true;  // white space before the value
      if (c == ' ' || isControl(c)) {
        f.flags |= kHostSeen | kHostPending;
        f.phase = c == '\n' ? kLineStart : kSkipLine;
        return true;
      }
      f.index = 1;
      if (scan->hostLength < kHostBound) {
        scan->host[scan->hostLength++] = static_cast<char>(c);
      } else {
        f.flags |= kHostCut;
      }
      return true;
    case kLengthField:
      if (c == '\n') {
        if ((f.flags & kDigits) == 0) return false;
        f.flags |= kHasLength;
        f.remaining = f.number;
        f.phase = kLineStart;
        return true;
      }
      if (isDigit(c)) {
        f.number = f.number * 10 + static_cast<uint64_t>(c - '0');
        f.flags |= kDigits;
        return f.number <= kNumberCap;
      }
      return c == ' ' || c == '\t' || c == '\r';
    case kEncodingField:
      if (c == '\n') {
        endCodingValue(f);
        f.phase = kLineStart;
        return true;
      }
      return codingByte(f, c);
    case kVoStatusField:
      if (c == '\n') {
        response->voStatus = (f.flags & kDigits) != 0 ? static_cast<int32_t>(f.number) : 0;
        f.phase = kLineStart;
        return true;
      }
      if (f.index == 0 && (f.flags & kDigits) == 0 && (c == ' ' || c == '\t')) return true;
      if (f.index == 0 && isDigit(c)) {
        f.number = f.number * 10 + static_cast<uint64_t>(c - '0');
        if (f.number > INT32_MAX) f.number = INT32_MAX;
        f.flags |= kDigits;
        return true;
      }
      f.index = 1;  // the digits (if any) ended; the rest of the line is not read
      return true;
    default:
      f.phase = kSkipLine;
      return true;
  }
}

// The common case in one pass: a request whose whole head (every line ending in CR LF, up to
// the blank line) lies in these bytes, with nothing the byte-wise scanner would treat
// specially. Leaves the scan exactly as the byte-wise scanner would at the head's end and
// answers the head's length; 0 (scan untouched) sends the bytes the byte-wise way. Called at
// the first byte of a request line.
// A whole Content-Length value [value, next) of a head read in one pass; false when it is no
// number the byte-wise scanner would take (the head then goes the byte-wise way).
bool wholeLengthValue(FramingState& f, const char* value, const char* next) {
  uint64_t number = 0;
  bool digits = false;
  for (const char* v = value; v < next; ++v) {
    auto b = static_cast<unsigned char>(*v);
    if (isDigit(b)) {
      number = number * 10 + static_cast<uint64_t>(b - '0');
      if (number > kNumberCap) return false;
      digits = true;
    } else if (b != ' ' && b != '\t' && b != '\r') {
      return false;
    }
  }
  if (!digits) return false;
  f.flags |= kHasLength;
  f.remaining = number;
  return true;
}

// A whole Transfer-Encoding value, through the byte-wise scanner's coding reader.
bool wholeCodingValue(FramingState& f, const char* value, const char* next) {
  f.index = 0;
  f.number = 0;
  for (const char* v = value; v < next; ++v) {
    if (!codingByte(f, static_cast<unsigned char>(*v))) return false;
  }
  endCodingValue(f);
  return true;
}

size_t wholeHead(RequestScan& scan, const char* data, size_t length) {
  const char* limit = data + (length < kHeadBound ? length : kHeadBound);

  // Request line: METHOD SP target SP HTTP/1.d CR LF.
  const char* p = data;
  const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', limit - p));
  if (lineEnd == nullptr || lineEnd[-1] != '\r') return 0;
  const char* method = p;
  while (p < lineEnd && *p != ' ') {
    if (!isTokenChar(static_cast<unsigned char>(*p))) return 0;
    ++p;
  }
  auto methodLength = static_cast<size_t>(p - method);
  if (methodLength == 0 || methodLength > kMethodCap || p == lineEnd) return 0;
  const char* url = ++p;
  while (p < lineEnd && *p != ' ') {
    if (isControl(static_cast<unsigned char>(*p))) return 0;
    ++p;
  }
  auto urlLength = static_cast<size_t>(p - url);
  if (urlLength == 0 || urlLength > kUrlBound) return 0;
  if (lineEnd - p != 10 || std::memcmp(p, " HTTP/1.", 8) != 0 ||
      !isDigit(static_cast<unsigned char>(p[8]))) {
    return 0;
  }

  FramingState f{};
  const char* host = nullptr;
  size_t hostLength = 0;
  const char* end = nullptr;  // just past the blank line that ends the head
  for (const char* line = lineEnd + 1;;) {
    if (line >= limit) return 0;  // the head goes on beyond these bytes (or its bound)
    if (*line == '\r') {
      if (line + 1 >= limit || line[1] != '\n') return 0;
      end = line + 2;
      break;
    }
    if (*line == '\n') return 0;  // a bare LF line end: the byte-wise way
    const char* next = static_cast<const char*>(std::memchr(line, '\n', limit - line));
    if (next == nullptr || next[-1] != '\r') return 0;
    if (mayBeField(static_cast<unsigned char>(*line), true)) {
      const char* colon = static_cast<const char*>(std::memchr(line, ':', next - line));
      if (colon != nullptr) {
        auto nameLength = static_cast<size_t>(colon - line);
        f.nameLength =
            static_cast<uint8_t>(nameLength > sizeof f.name ? sizeof f.name + 1 : nameLength);
        std::memcpy(f.name, line, nameLength < sizeof f.name ? nameLength : sizeof f.name);
        const char* value = colon + 1;
        switch (fieldOf(f, true)) {
          case kHostField: {
            while (*value == ' ' || *value == '\t') ++value;
            const char* v = value;
            while (*v != ' ' && !isControl(static_cast<unsigned char>(*v))) ++v;
            if (v - value > kHostBound) return 0;
            host = value;
            hostLength = static_cast<size_t>(v - value);
            f.flags |= kHostSeen;
            break;
          }
          case kLengthField:
            if (!wholeLengthValue(f, value, next)) return 0;
            break;
          case kEncodingField:
            if (!wholeCodingValue(f, value, next)) return 0;
            break;
          default:
            break;
        }
      }
    }
    line = next + 1;
  }

  // Accepted: the state the byte-wise scanner leaves at the head's end.
  auto headLength = static_cast<size_t>(end - data);
  FramingState& out = scan.framing;
  out.flags = f.flags;
  out.remaining = f.remaining;
  out.headBytes = static_cast<uint32_t>(headLength);
  out.field = kNoField;
  out.index = 0;
  out.number = 0;
  out.nameLength = 0;
  std::memcpy(scan.method, method,
              methodLength < sizeof scan.method ? methodLength : sizeof scan.method);
  scan.methodLength = static_cast<uint8_t>(methodLength);
  std::memcpy(scan.url, url, urlLength);
  scan.urlLength = static_cast<uint16_t>(urlLength);
  if (host != nullptr) std::memcpy(scan.host, host, hostLength);
  scan.hostLength = static_cast<uint8_t>(hostLength);
  if ((out.flags & kOtherCoding) != 0) {
    out.phase = kOpaque;
  } else {
    startBody(out);
  }
  makeReady(out);
  return headLength;
}

}  // namespace

StreamStep scanRequestBytes(RequestScan& scan, const char* data, size_t length) {
  FramingState& f = scan.framing;
  size_t at = 0;
  while (at < length) {
    auto c = static_cast<unsigned char>(data[at]);
    switch (f.phase) {
      case kOpaque:
        return {length, StreamEvent::kNone};
      case kStart:
        if (c == '\r' || c == '\n') {  // empty lines between requests are allowed
          ++at;
          break;
        }
        beginRequest(scan);
        return {at, StreamEvent::kRequestBegins};
      case kMethod:
        if (scan.methodLength == 0 && f.headBytes == 0) {
          if (size_t head = wholeHead(scan, data + at, length - at); head > 0) {
            return {at + head, StreamEvent::kRequestReady};
          }
        }
        ++at;
        ++f.headBytes;
        if (c == ' ') {
          if (scan.methodLength == 0) return bytesOnly(f, length);
          f.phase = kTarget;
        } else if (!isTokenChar(c) || scan.methodLength >= kMethodCap) {
          return bytesOnly(f, length);
        } else {
          if (scan.methodLength < sizeof scan.method) {
            scan.method[scan.methodLength] = static_cast<char>(c);
          }
          ++scan.methodLength;
        }
        break;
      case kTarget: {
        // The run of URL bytes up to the space before the version, copied while it fits.
        size_t start = at;
        while (at < length) {
          auto b = static_cast<unsigned char>(data[at]);
          if (b == ' ' || isControl(b)) break;
          ++at;
        }
        size_t run = at - start;
        size_t room = kUrlBound - scan.urlLength;
        if (run > room) f.flags |= kUrlCut;
        std::memcpy(scan.url + scan.urlLength, data + start, run < room ? run : room);
        scan.urlLength = static_cast<uint16_t>(scan.urlLength + (run < room ? run : room));
        f.headBytes += static_cast<uint32_t>(run);
        if (at < length) {
          c = static_cast<unsigned char>(data[at]);
          if (c != ' ') return bytesOnly(f, length);
          ++at;
          ++f.headBytes;
          if (scan.urlLength > 0 || (f.flags & kUrlCut) != 0) {
            f.phase = kVersion;
            f.index = 0;
          }
        }
        if (headOverBound(f)) return {at, StreamEvent::kRequestReady};
        break;
      }
      case kVersion:
        if (f.index == 0 && length - at >= 8 && std::memcmp(data + at, "HTTP/1.", 7) == 0 &&
            isDigit(static_cast<unsigned char>(data[at + 7]))) {
          at += 8;  // the whole version in this piece
          f.headBytes += 8;
          f.phase = kLineEnd;
          break;
        }
        ++at;
        ++f.headBytes;
        if (c != static_cast<unsigned char>("HTTP/1."[f.index])) return bytesOnly(f, length);
        if (++f.index == 7) f.phase = kVersionDigit;
        break;
      case kVersionDigit:
        ++at;
        ++f.headBytes;
        if (!isDigit(c)) return bytesOnly(f, length);
        f.phase = kLineEnd;
        break;
      case kLineEnd:
        ++at;
        ++f.headBytes;
        if (c == '\n') {
          f.phase = kLineStart;
        } else if (c != '\r') {
          return bytesOnly(f, length);
        }
        break;
      case kValue:
        if (f.field == kHostField && f.index == 1) {
          // Inside the Host value: copy the run up to its end in one go.
          size_t start = at;
          while (at < length) {
            auto b = static_cast<unsigned char>(data[at]);
            if (b == ' ' || isControl(b)) break;
            ++at;
          }
          size_t run = at - start;
          size_t room = kHostBound - scan.hostLength;
          if (run > room) f.flags |= kHostCut;
          std::memcpy(scan.host + scan.hostLength, data + start, run < room ? run : room);
          scan.hostLength = static_cast<uint8_t>(scan.hostLength + (run < room ? run : room));
          f.headBytes += static_cast<uint32_t>(run);
          if (at == length) break;
          c = static_cast<unsigned char>(data[at]);
        }
        ++at;
        ++f.headBytes;
        if (!valueByte(&scan, nullptr, f, c)) return bytesOnly(f, length);
        if (f.phase == kLineStart && (f.flags & kHostPending) != 0 && makeReady(f)) {
          return {at, StreamEvent::kRequestReady};
        }
        break;
      default: {
        if (f.phase == kLineStart && headOverBound(f)) return {at, StreamEvent::kRequestReady};
        size_t before = at;
        uint8_t phaseBefore = f.phase;
        bool headEnded = false;
        bool bodyEnded = false;
        StreamStep step = sharedStep(f, data, length, at, true, &headEnded, &bodyEnded);
        if (step.event != StreamEvent::kNone) return step;
        if (headEnded) {
          if ((f.flags & kTrailer) != 0) {
            f.phase = kStart;  // the chunked body ended
            break;
          }
          if ((f.flags & kOtherCoding) != 0) {
            // A body whose end cannot be found: the request counts, nothing after it is read.
            f.phase = kOpaque;
            if (makeReady(f)) return {at, StreamEvent::kRequestReady};
            return {length, StreamEvent::kBytesOnly};
          }
          startBody(f);
          if (makeReady(f)) return {at, StreamEvent::kRequestReady};
        } else if (bodyEnded) {
          f.phase = kStart;
        } else if (at == before && f.phase == phaseBefore) {
          return bytesOnly(f, length);  // no phase of either scanner: never loop on it
        }
        break;
      }
    }
  }
  return {at, StreamEvent::kNone};
}

ScannedRequest scannedRequest(const RequestScan& scan) {
  const FramingState& f = scan.framing;
  ScannedRequest request{};
  // The methods the whole-head scanner measures, by the same first letters.
  bool measured = false;
  if (scan.methodLength > 0) {
    char first = scan.method[0];
    char second = scan.methodLength > 1 ? scan.method[1] : '\0';
    char third = scan.methodLength > 2 ? scan.method[2] : '\0';
    if (first == 'G' || first == 'P') {
      measured = ((second == 'E' || second == 'U') && third == 'T') || second == 'O';
    } else {
      measured = first == 'H' || first == 'T' || first == 'D' || first == 'O';
    }
  }
  if (measured && (scan.urlLength > 0 || (f.flags & kUrlCut) != 0)) {
    request.url = scan.url;
    request.urlLength = scan.urlLength;
    request.urlCut = (f.flags & kUrlCut) != 0;
  }
  request.headTooLong = (f.flags & kTooLong) != 0;
  if (measured && (f.flags & kHostSeen) != 0 && !request.headTooLong) {
    request.host = scan.host;
    request.hostLength = (f.flags & kHostCut) != 0 ? 0 : scan.hostLength;
    if ((f.flags & kHostCut) != 0) request.host = nullptr;
  }
  request.isHead = scan.methodLength == 4 && std::memcmp(scan.method, "HEAD", 4) == 0;
  return request;
}

bool skipRequestBytes(RequestScan& scan, uint64_t length) {
  FramingState& f = scan.framing;
  if (f.phase == kOpaque) return true;
  if ((f.phase == kBody || f.phase == kChunkData) && length <= f.remaining) {
    f.remaining -= length;
    if (f.remaining == 0) f.phase = f.phase == kBody ? kStart : kChunkCr;
    return false;
  }
  f.phase = kOpaque;
  return true;
}

bool requestBytesOnly(const RequestScan& scan) { return scan.framing.phase == kOpaque; }
void setRequestBytesOnly(RequestScan& scan) { scan.framing.phase = kOpaque; }

namespace {

// The phase a response head leaves: interim heads wait for the next status line, 101 ends
// HTTP/1, a final head waits for beginResponseBody.
void afterResponseHead(FramingState& f, int32_t status) {
  if (status == 101) {
    f.phase = kOpaque;
  } else if (status >= 100 && status < 200) {
    f.phase = kStart;
    f.index = 0;
  } else {
    f.phase = kAwaitBody;
  }
}

// wholeHead's counterpart for a response: the whole head in these bytes, status line and
// header lines as the byte-wise scanner reads them, blank line CR LF. 0: the byte-wise way.
size_t wholeResponseHead(ResponseScan& scan, const char* data, size_t length) {
  const char* limit = data + (length < kHeadBound ? length : kHeadBound);
  if (limit - data < 5) return 0;
  for (int i = 0; i < 4; ++i) {
    if (lower(static_cast<unsigned char>(data[i])) != "http"[i]) return 0;
  }
  const char* lineEnd = static_cast<const char*>(std::memchr(data, '\n', limit - data));
  if (lineEnd == nullptr) return 0;
  const char* p = data + 4;
  while (p < lineEnd && *p != ' ' && *p != '\t') ++p;
  if (p == lineEnd) return 0;  // no status after the version: the byte-wise way
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t code = 0;
  while (isDigit(static_cast<unsigned char>(*p))) {
    code = code * 10 + static_cast<uint64_t>(*p - '0');
    if (code > INT32_MAX) code = INT32_MAX;
    ++p;
  }

  FramingState f{};
  int32_t voStatus = 0;
  const char* end = nullptr;
  for (const char* line = lineEnd + 1;;) {
    if (line >= limit) return 0;
    if (*line == '\r') {
      if (line + 1 >= limit || line[1] != '\n') return 0;
      end = line + 2;
      break;
    }
    if (*line == '\n') return 0;
    const char* next = static_cast<const char*>(std::memchr(line, '\n', limit - line));
    if (next == nullptr) return 0;
    if (mayBeField(static_cast<unsigned char>(*line), false)) {
      const char* colon = static_cast<const char*>(std::memchr(line, ':', next - line));
      if (colon != nullptr) {
        auto nameLength = static_cast<size_t>(colon - line);
        f.nameLength =
            static_cast<uint8_t>(nameLength > sizeof f.name ? sizeof f.name + 1 : nameLength);
        std::memcpy(f.name, line, nameLength < sizeof f.name ? nameLength : sizeof f.name);
        const char* value = colon + 1;
        switch (fieldOf(f, false)) {
          case kVoStatusField: {
            while (value < next && (*value == ' ' || *value == '\t')) ++value;
            uint64_t number = 0;
            bool digits = false;
            while (value < next && isDigit(static_cast<unsigned char>(*value))) {
              number = number * 10 + static_cast<uint64_t>(*value - '0');
              if (number > INT32_MAX) number = INT32_MAX;
              digits = true;
              ++value;
            }
            voStatus = digits ? static_cast<int32_t>(number) : 0;
            break;
          }
          case kLengthField:
            if (!wholeLengthValue(f, value, next)) return 0;
            break;
          case kEncodingField:
            if (!wholeCodingValue(f, value, next)) return 0;
            break;
          default:
            break;
        }
      }
    }
    line = next + 1;
  }

  FramingState& out = scan.framing;
  out.flags = f.flags;
  out.remaining = f.remaining;
  out.headBytes = static_cast<uint32_t>(end - data);
  out.field = kNoField;
  out.index = 0;
  out.number = 0;
  out.nameLength = 0;
  scan.status = static_cast<int32_t>(code);
  scan.voStatus = voStatus;
  afterResponseHead(out, scan.status);
  return static_cast<size_t>(end - data);
}

}  // namespace

StreamStep scanResponseBytes(ResponseScan& scan, const char* data, size_t length) {
  FramingState& f = scan.framing;
  size_t at = 0;
  while (at < length) {
    auto c = static_cast<unsigned char>(data[at]);
    switch (f.phase) {
      case kOpaque:
      case kLost:
      case kUntilClose:
        return {length, StreamEvent::kNone};
      case kAwaitBody:
        return lost(f, length);  // the caller did not pick the body's framing
      case kStart:
        if (f.index == 0) {  // the first byte of a response
          if (size_t head = wholeResponseHead(scan, data + at, length - at); head > 0) {
            return {at + head, StreamEvent::kResponseHead};
          }
          f.flags = 0;
          f.headBytes = 0;
          f.number = 0;
          f.remaining = 0;
          scan.status = 0;
          scan.voStatus = 0;
        }
        if (lower(c) != "http"[f.index]) return lost(f, length);
        ++at;
        if (++f.index == 4) f.phase = kStatusVersion;
        break;
      case kStatusVersion:
        if (c == ' ' || c == '\t') {
          f.phase = kStatusSpace;
        } else if (c == '\n') {
          f.phase = kLineStart;
        }
        ++at;
        break;
      case kStatusSpace:
        if (c == ' ' || c == '\t') {
          ++at;
        } else {
          f.phase = kStatusCode;
          f.number = 0;
        }
        break;
      case kStatusCode:
        if (isDigit(c)) {
          f.number = f.number * 10 + static_cast<uint64_t>(c - '0');
          if (f.number > INT32_MAX) f.number = INT32_MAX;
          ++at;
          break;
        }
        scan.status = static_cast<int32_t>(f.number);
        f.phase = kStatusRest;
        break;
      case kStatusRest: {
        const void* feed = std::memchr(data + at, '\n', length - at);
        if (feed == nullptr) return {length, StreamEvent::kNone};
        at = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
        f.phase = kLineStart;
        break;
      }
      case kValue:
        ++at;
        if (!valueByte(nullptr, &scan, f, c)) return lost(f, length);
        break;
      default: {
        size_t before = at;
        uint8_t phaseBefore = f.phase;
        bool headEnded = false;
        bool bodyEnded = false;
        StreamStep step = sharedStep(f, data, length, at, false, &headEnded, &bodyEnded);
        if (step.event != StreamEvent::kNone) return step;
        if (headEnded) {
          if ((f.flags & kTrailer) != 0) {
            f.phase = kStart;
            f.index = 0;
            return {at, StreamEvent::kResponseEnd};
          }
          afterResponseHead(f, scan.status);
          return {at, StreamEvent::kResponseHead};
        }
        if (bodyEnded) {
          f.phase = kStart;
          f.index = 0;
          return {at, StreamEvent::kResponseEnd};
        }
        if (at == before && f.phase == phaseBefore) return lost(f, length);
        break;
      }
    }
  }
  // A status line cut inside its digits keeps what it read so far (a later byte ends it).
  if (f.phase == kStatusCode) scan.status = static_cast<int32_t>(f.number);
  return {at, StreamEvent::kNone};
}

bool beginResponseBody(ResponseScan& scan, bool requestWasHead) {
  FramingState& f = scan.framing;
  if (f.phase != kAwaitBody) return false;
  if (requestWasHead || scan.status == 204 || scan.status == 304) {
    f.phase = kStart;
    f.index = 0;
    return true;
  }
  if ((f.flags & kChunked) != 0) {
    startChunkSize(f);
    return false;
  }
  if ((f.flags & kHasLength) != 0 && (f.flags & kOtherCoding) == 0) {
    if (f.remaining == 0) {
      f.phase = kStart;
      f.index = 0;
      return true;
    }
    f.phase = kBody;
    return false;
  }
  f.phase = kUntilClose;  // no framing of its own: the body runs to the connection's close
  return false;
}

SkipResult skipResponseBytes(ResponseScan& scan, uint64_t length) {
  FramingState& f = scan.framing;
  switch (f.phase) {
    case kOpaque:
    case kLost:
    case kUntilClose:
      return SkipResult::kInside;
    case kStart:
      if (f.index == 0) return SkipResult::kInside;
      break;
    case kBody:
    case kChunkData:
      if (length <= f.remaining) {
        f.remaining -= length;
        if (f.remaining > 0) return SkipResult::kInside;
        if (f.phase == kChunkData) {
          f.phase = kChunkCr;
          return SkipResult::kInside;
        }
        f.phase = kStart;
        f.index = 0;
        return SkipResult::kEnded;
      }
      break;
    default:
      break;
  }
  f.phase = kLost;
  return SkipResult::kLost;
}

bool awaitingResponse(const ResponseScan& scan) {
  return scan.framing.phase == kStart && scan.framing.index == 0;
}
bool responseBytesOnly(const ResponseScan& scan) { return scan.framing.phase == kOpaque; }
void setResponseBytesOnly(ResponseScan& scan) { scan.framing.phase = kOpaque; }

void resyncResponse(ResponseScan& scan) {
  if (scan.framing.phase != kLost) return;
  scan.framing.phase = kStart;
  scan.framing.index = 0;
}

}  // namespace vostrel
