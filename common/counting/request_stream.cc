// request_stream.cc -- the incremental request scanner: request lines, the Host value, and the
// common case of a whole head in one read taken in a single pass.
#include "common/counting/request_stream.h"

#include <cstring>

#include "common/counting/http_framing.h"

namespace vostrel {

using namespace framing;  // NOLINT(google-build-using-namespace): the scanners' own vocabulary

namespace {

void beginRequest(RequestScan& scan) {
  startFraming(scan.framing, kMethod);
  scan.methodLength = 0;
  scan.hostLength = 0;
  scan.urlLength = 0;
}

// The common case in one pass: a request whose whole head (every line ending in CR LF, up to
// the blank line) lies in these bytes, with nothing the byte-wise scanner would treat
// specially. Leaves the scan exactly as the byte-wise scanner would at the head's end and
// answers the head's length; 0 (scan untouched) sends the bytes the byte-wise way. Called at
// the first byte of a request line.
size_t wholeHead(RequestScan& scan, const char* data, size_t length) {
  const char* limit = data + (length < kHeadBound ? length : kHeadBound);

  // Request line: METHOD SP target SP HTTP/1.d CR LF.
  const char* p = data;
  LineFeeds feeds(data, data, limit);
  const char* lineEnd = feeds.next();
  if (lineEnd == nullptr || lineEnd == data || lineEnd[-1] != '\r') return 0;
  const char* method = p;
  while (p < lineEnd && *p != ' ') {
    if (!isTokenChar(static_cast<unsigned char>(*p))) return 0;
    ++p;
  }
  auto methodLength = static_cast<size_t>(p - method);
  if (methodLength == 0 || methodLength > kMethodCap || p == lineEnd) return 0;
  const char* url = ++p;
  p = firstSpaceOrControl(p, lineEnd, limit);
  if (p < lineEnd && *p != ' ') return 0;  // a control byte in the target
  auto urlLength = static_cast<size_t>(p - url);
  if (urlLength == 0 || urlLength > kUrlBound) return 0;
  if (lineEnd - p != 10 || std::memcmp(p, " HTTP/1.", 8) != 0 ||
      !isDigit(static_cast<unsigned char>(p[8]))) {
    return 0;
  }

  // Field by field: a whole-struct clear is a string store, slow to start for 48 bytes.
  FramingState f;
  startFraming(f, kStart);
  const char* host = nullptr;
  size_t hostLength = 0;
  const char* end = wholeHeaderLines(
      f, feeds, lineEnd + 1, limit, true, [&](Field field, const char* value, const char* next) {
        switch (field) {
          case kHostField: {
            while (*value == ' ' || *value == '\t') ++value;
            const char* v = firstSpaceOrControl(value, next, limit);  // the LF ends it anyway
            if (v - value > kHostBound) return false;
            host = value;
            hostLength = static_cast<size_t>(v - value);
            f.flags |= kHostSeen;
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

  // Accepted: the state the byte-wise scanner leaves at the head's end.
  auto headLength = static_cast<size_t>(end - data);
  FramingState& out = scan.framing;
  endWholeHead(out, f, headLength);
  // Four bytes whatever the method's length (the line is longer): a fixed copy is one store;
  // only methodLength of them are ever read.
  std::memcpy(scan.method, method, sizeof scan.method);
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

// Copies the run of bytes from `at` up to a space or control byte into `into` (holding `filled`
// of `bound` bytes) while it fits, sets `cutFlag` when it does not, and counts the run into the
// head. Answers the new fill.
size_t copyValueRun(FramingState& f, const char* data, size_t length, size_t& at, char* into,
                    size_t filled, size_t bound, uint32_t cutFlag) {
  size_t start = at;
  while (at < length) {
    auto b = static_cast<unsigned char>(data[at]);
    if (b == ' ' || isControl(b)) break;
    ++at;
  }
  size_t run = at - start;
  size_t room = bound - filled;
  if (run > room) f.flags |= cutFlag;
  size_t kept = run < room ? run : room;
  std::memcpy(into + filled, data + start, kept);
  f.headBytes += static_cast<uint32_t>(run);
  return filled + kept;
}

// Each phase helper below steps from `at` and answers true when the scan stops there, with the
// step to return in *stop; false to go on with the next phase.

// The request line: method, target, version and its line end.
bool requestLineStep(RequestScan& scan, const char* data, size_t length, size_t& at,
                     StreamStep* stop) {
  FramingState& f = scan.framing;
  auto c = static_cast<unsigned char>(data[at]);
  switch (f.phase) {
    case kMethod:
      if (scan.methodLength == 0 && f.headBytes == 0) {
        if (size_t head = wholeHead(scan, data + at, length - at); head > 0) {
          *stop = {at + head, StreamEvent::kRequestReady};
          return true;
        }
      }
      ++at;
      ++f.headBytes;
      if (c == ' ') {
        if (scan.methodLength == 0) break;
        f.phase = kTarget;
      } else if (!isTokenChar(c) || scan.methodLength >= kMethodCap) {
        break;
      } else {
        if (scan.methodLength < sizeof scan.method) {
          scan.method[scan.methodLength] = static_cast<char>(c);
        }
        ++scan.methodLength;
      }
      return false;
    case kTarget: {
      // The run of URL bytes up to the space before the version, copied while it fits.
      scan.urlLength = static_cast<uint16_t>(
          copyValueRun(f, data, length, at, scan.url, scan.urlLength, kUrlBound, kUrlCut));
      if (at < length) {
        if (data[at] != ' ') break;
        ++at;
        ++f.headBytes;
        if (scan.urlLength > 0 || (f.flags & kUrlCut) != 0) {
          f.phase = kVersion;
          f.index = 0;
        }
      }
      if (headOverBound(f)) {
        *stop = {at, StreamEvent::kRequestReady};
        return true;
      }
      return false;
    }
    case kVersion:
      if (f.index == 0 && length - at >= 8 && std::memcmp(data + at, "HTTP/1.", 7) == 0 &&
          isDigit(static_cast<unsigned char>(data[at + 7]))) {
        at += 8;  // the whole version in this piece
        f.headBytes += 8;
        f.phase = kLineEnd;
        return false;
      }
      ++at;
      ++f.headBytes;
      if (c != static_cast<unsigned char>("HTTP/1."[f.index])) break;
      if (++f.index == 7) f.phase = kVersionDigit;
      return false;
    case kVersionDigit:
      ++at;
      ++f.headBytes;
      if (!isDigit(c)) break;
      f.phase = kLineEnd;
      return false;
    default:  // kLineEnd
      ++at;
      ++f.headBytes;
      if (c == '\n') {
        f.phase = kLineStart;
      } else if (c != '\r') {
        break;
      }
      return false;
  }
  *stop = bytesOnly(f, length);  // not an HTTP/1 request line
  return true;
}

// A header value; the Host value's run is copied in one go.
bool requestValueStep(RequestScan& scan, const char* data, size_t length, size_t& at,
                      StreamStep* stop) {
  FramingState& f = scan.framing;
  if (f.field == kHostField && f.index == 1) {
    scan.hostLength = static_cast<uint8_t>(
        copyValueRun(f, data, length, at, scan.host, scan.hostLength, kHostBound, kHostCut));
    if (at == length) return false;
  }
  auto c = static_cast<unsigned char>(data[at]);
  ++at;
  ++f.headBytes;
  if (!valueByte(&scan, nullptr, f, c)) {
    *stop = bytesOnly(f, length);
    return true;
  }
  if (f.phase == kLineStart && (f.flags & kHostPending) != 0 && makeReady(f)) {
    *stop = {at, StreamEvent::kRequestReady};
    return true;
  }
  return false;
}

// The header lines after the request line, the head's end and the body.
bool requestHeadStep(FramingState& f, const char* data, size_t length, size_t& at,
                     StreamStep* stop) {
  if (f.phase == kLineStart && headOverBound(f)) {
    *stop = {at, StreamEvent::kRequestReady};
    return true;
  }
  size_t before = at;
  uint8_t phaseBefore = f.phase;
  bool headEnded = false;
  bool bodyEnded = false;
  *stop = sharedStep(f, data, length, at, true, &headEnded, &bodyEnded);
  if (stop->event != StreamEvent::kNone) return true;
  if (headEnded) {
    if ((f.flags & kTrailer) != 0) {
      f.phase = kStart;  // the chunked body ended
      return false;
    }
    if ((f.flags & kOtherCoding) != 0) {
      // A body whose end cannot be found: the request counts, nothing after it is read.
      f.phase = kOpaque;
      *stop = makeReady(f) ? StreamStep{at, StreamEvent::kRequestReady}
                           : StreamStep{length, StreamEvent::kBytesOnly};
      return true;
    }
    startBody(f);
    if (makeReady(f)) {
      *stop = {at, StreamEvent::kRequestReady};
      return true;
    }
  } else if (bodyEnded) {
    f.phase = kStart;
  } else if (at == before && f.phase == phaseBefore) {
    *stop = bytesOnly(f, length);  // no phase of either scanner: never loop on it
    return true;
  }
  return false;
}

}  // namespace

StreamStep scanRequestBytes(RequestScan& scan, const char* data, size_t length) {
  FramingState& f = scan.framing;
  size_t at = 0;
  StreamStep stop{};
  while (at < length) {
    switch (f.phase) {
      case kOpaque:
        return {length, StreamEvent::kNone};
      case kStart:
        if (data[at] == '\r' || data[at] == '\n') {  // empty lines between requests are allowed
          ++at;
          break;
        }
        beginRequest(scan);
        return {at, StreamEvent::kRequestBegins};
      case kMethod:
      case kTarget:
      case kVersion:
      case kVersionDigit:
      case kLineEnd:
        if (requestLineStep(scan, data, length, at, &stop)) return stop;
        break;
      case kValue:
        if (requestValueStep(scan, data, length, at, &stop)) return stop;
        break;
      default:
        if (requestHeadStep(f, data, length, at, &stop)) return stop;
        break;
    }
  }
  return {at, StreamEvent::kNone};
}

ScannedRequest scannedRequest(const RequestScan& scan) {
  const FramingState& f = scan.framing;
  ScannedRequest request{};
  // Every method token is measured (the scanners took only token bytes into it), so that a
  // server's WebDAV or PATCH requests count at their site like GET.
  bool measured = scan.methodLength > 0;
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

}  // namespace vostrel
