// response_stream.cc -- the incremental response scanner: status lines, interim heads, the
// Vo-Status value and the body's own framing.
#include "common/counting/response_stream.h"

#include <climits>
#include <cstring>

#include "common/counting/http_framing.h"

namespace vostrel {

using namespace framing;  // NOLINT(google-build-using-namespace): the scanners' own vocabulary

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
  LineFeeds feeds(data, data, limit);
  const char* lineEnd = feeds.next();
  if (lineEnd == nullptr) return 0;
  const char* p = data + 8;
  if (lineEnd - data <= 8 || std::memcmp(data, "HTTP/1.1", 8) != 0 || *p != ' ') {
    // Any other version, as the byte-wise scanner takes it.
    for (int i = 0; i < 4; ++i) {
      if (lower(static_cast<unsigned char>(data[i])) != "http"[i]) return 0;
    }
    p = data + 4;
    while (p < lineEnd && *p != ' ' && *p != '\t') ++p;
    if (p == lineEnd) return 0;  // no status after the version: the byte-wise way
  }
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t code = 0;
  // Three digits and no fourth, the status of nearly every response, in one step (the line
  // feed at lineEnd bounds the four bytes read).
  if (lineEnd - p >= 3 && isDigit(static_cast<unsigned char>(p[0])) &&
      isDigit(static_cast<unsigned char>(p[1])) && isDigit(static_cast<unsigned char>(p[2])) &&
      !isDigit(static_cast<unsigned char>(p[3]))) {
    const int digits = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    code = static_cast<uint64_t>(digits);
  } else {
    while (isDigit(static_cast<unsigned char>(*p))) {
      code = code * 10 + static_cast<uint64_t>(*p - '0');
      if (code > INT32_MAX) code = INT32_MAX;
      ++p;
    }
  }

  FramingState f{};
  int32_t voStatus = 0;
  const char* end = wholeHeaderLines(
      f, feeds, lineEnd + 1, limit, false, [&](Field field, const char* value, const char* next) {
        switch (field) {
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
            return true;
          }
          case kLengthField:
            return wholeLengthValue(f, value, next);
          case kEncodingField:
            return wholeCodingValue(f, value, next);
          default:
            return true;
        }
      });
  if (end == nullptr) return 0;

  endWholeHead(scan.framing, f, static_cast<size_t>(end - data));
  scan.status = static_cast<int32_t>(code);
  scan.voStatus = voStatus;
  afterResponseHead(scan.framing, scan.status);
  return static_cast<size_t>(end - data);
}

// The status line after its first byte. Answers true when the scan stops there, with the step
// in *stop.
bool statusLineStep(ResponseScan& scan, const char* data, size_t length, size_t& at,
                    StreamStep* stop) {
  FramingState& f = scan.framing;
  auto c = static_cast<unsigned char>(data[at]);
  switch (f.phase) {
    case kStart:
      if (f.index == 0) {  // the first byte of a response
        if (size_t head = wholeResponseHead(scan, data + at, length - at); head > 0) {
          *stop = {at + head, StreamEvent::kResponseHead};
          return true;
        }
        f.flags = 0;
        f.headBytes = 0;
        f.number = 0;
        f.remaining = 0;
        scan.status = 0;
        scan.voStatus = 0;
      }
      if (lower(c) != "http"[f.index]) {
        *stop = lost(f, length);
        return true;
      }
      ++at;
      if (++f.index == 4) f.phase = kStatusVersion;
      return false;
    case kStatusVersion:
      if (c == ' ' || c == '\t') {
        f.phase = kStatusSpace;
      } else if (c == '\n') {
        f.phase = kLineStart;
      }
      ++at;
      return false;
    case kStatusSpace:
      if (c == ' ' || c == '\t') {
        ++at;
      } else {
        f.phase = kStatusCode;
        f.number = 0;
      }
      return false;
    case kStatusCode:
      if (isDigit(c)) {
        f.number = f.number * 10 + static_cast<uint64_t>(c - '0');
        if (f.number > INT32_MAX) f.number = INT32_MAX;
        ++at;
        return false;
      }
      scan.status = static_cast<int32_t>(f.number);
      f.phase = kStatusRest;
      return false;
    default: {  // kStatusRest
      const void* feed = std::memchr(data + at, '\n', length - at);
      if (feed == nullptr) {
        *stop = {length, StreamEvent::kNone};
        return true;
      }
      at = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
      f.phase = kLineStart;
      return false;
    }
  }
}

// The header lines, the head's end and the body.
bool responseHeadStep(ResponseScan& scan, const char* data, size_t length, size_t& at,
                      StreamStep* stop) {
  FramingState& f = scan.framing;
  size_t before = at;
  uint8_t phaseBefore = f.phase;
  bool headEnded = false;
  bool bodyEnded = false;
  *stop = sharedStep(f, data, length, at, false, &headEnded, &bodyEnded);
  if (stop->event != StreamEvent::kNone) return true;
  if (headEnded && (f.flags & kTrailer) == 0) {
    afterResponseHead(f, scan.status);
    *stop = {at, StreamEvent::kResponseHead};
    return true;
  }
  if (headEnded || bodyEnded) {  // the trailer's blank line, or the body's last byte
    f.phase = kStart;
    f.index = 0;
    *stop = {at, StreamEvent::kResponseEnd};
    return true;
  }
  if (at == before && f.phase == phaseBefore) {
    *stop = lost(f, length);
    return true;
  }
  return false;
}

}  // namespace

StreamStep scanResponseBytes(ResponseScan& scan, const char* data, size_t length) {
  FramingState& f = scan.framing;
  size_t at = 0;
  StreamStep stop{};
  while (at < length) {
    switch (f.phase) {
      case kOpaque:
      case kLost:
      case kUntilClose:
        return {length, StreamEvent::kNone};
      case kAwaitBody:
        return lost(f, length);  // the caller did not pick the body's framing
      case kStart:
      case kStatusVersion:
      case kStatusSpace:
      case kStatusCode:
      case kStatusRest:
        if (statusLineStep(scan, data, length, at, &stop)) return stop;
        break;
      case kValue: {
        auto c = static_cast<unsigned char>(data[at]);
        ++at;
        if (!valueByte(nullptr, &scan, f, c)) return lost(f, length);
        break;
      }
      default:
        if (responseHeadStep(scan, data, length, at, &stop)) return stop;
        break;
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
