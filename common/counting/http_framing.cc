// http_framing.cc -- the header-line and body phases both scanners step through byte-wise, and
// the header values they read.
#include "common/counting/http_framing.h"

namespace vostrel::framing {

namespace {

// What one phase step asks of the loop in sharedStep.
enum class Outcome : uint8_t {
  kGoOn,   // the next byte, in the phase now set
  kStop,   // return with nothing to report (a head or body ended: the flags say which)
  kReady,  // the request is ready
  kFail,   // framing that cannot be followed
};

// Header lines up to the blank line that ends the head.
Outcome headerLineStep(FramingState& f, const char* data, size_t length, size_t& at, bool request,
                       bool* headEnded) {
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
        return Outcome::kStop;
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
        if (request && headOverBound(f)) return Outcome::kReady;
        break;
      }
      size_t next = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
      f.headBytes += static_cast<uint32_t>(next - at);
      at = next;
      f.phase = kLineStart;
      if ((f.flags & kHostPending) != 0 && makeReady(f)) return Outcome::kReady;
      if (request && headOverBound(f)) return Outcome::kReady;
      break;
    }
    case kBlankLf:
      if (c != '\n') return Outcome::kFail;
      ++at;
      ++f.headBytes;
      *headEnded = true;
      return Outcome::kStop;
    case kName: {
      // The name runs to its colon; no byte of it needs more than a copy.
      size_t start = at;
      while (at < length && data[at] != ':' && data[at] != '\n') ++at;
      size_t run = at - start;
      size_t room = f.nameLength < sizeof f.name ? sizeof f.name - f.nameLength : 0;
      // A name already over the buffer (length 21) has no place left to point at.
      if (room > 0) std::memcpy(f.name + f.nameLength, data + start, run < room ? run : room);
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
    default:
      break;
  }
  return Outcome::kGoOn;
}

// Bodies framed by Content-Length and chunks, with their size lines.
Outcome bodyStep(FramingState& f, const char* data, size_t length, size_t& at, bool* bodyEnded) {
  auto c = static_cast<unsigned char>(data[at]);
  switch (f.phase) {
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
          return Outcome::kStop;
        }
      }
      break;
    }
    case kChunkSize: {
      ++at;
      int value = hexValue(c);
      if (value >= 0) {
        f.number = f.number * 16 + static_cast<uint64_t>(value);
        if (f.number > kNumberCap) return Outcome::kFail;
        f.index = 1;
        break;
      }
      if (f.index == 0) return Outcome::kFail;
      if (c != '\n') {
        if (c != ';' && c != ' ' && c != '\t' && c != '\r') return Outcome::kFail;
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
        return Outcome::kFail;
      }
      break;
    case kChunkLf:
      ++at;
      if (c != '\n') return Outcome::kFail;
      startChunkSize(f);
      break;
    default:
      break;
  }
  return Outcome::kGoOn;
}

bool isHeaderLinePhase(uint8_t phase) {
  return phase == kLineStart || phase == kSkipLine || phase == kBlankLf || phase == kName;
}

bool isBodyPhase(uint8_t phase) {
  return phase >= kBody && phase <= kChunkLf && phase != kUntilClose;
}

}  // namespace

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
  while (at < length) {
    Outcome outcome;
    if (isHeaderLinePhase(f.phase)) {
      outcome = headerLineStep(f, data, length, at, request, headEnded);
    } else if (isBodyPhase(f.phase)) {
      outcome = bodyStep(f, data, length, at, bodyEnded);
    } else {
      return {at, StreamEvent::kNone};  // a direction-specific phase: the caller goes on
    }
    switch (outcome) {
      case Outcome::kGoOn:
        break;
      case Outcome::kStop:
        return {at, StreamEvent::kNone};
      case Outcome::kReady:
        return {at, StreamEvent::kRequestReady};
      case Outcome::kFail:
        return request ? bytesOnly(f, length) : lost(f, length);
    }
  }
  return {at, StreamEvent::kNone};
}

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

bool wholeCodingValue(FramingState& f, const char* value, const char* next) {
  f.index = 0;
  f.number = 0;
  for (const char* v = value; v < next; ++v) {
    if (!codingByte(f, static_cast<unsigned char>(*v))) return false;
  }
  endCodingValue(f);
  return true;
}

}  // namespace vostrel::framing
