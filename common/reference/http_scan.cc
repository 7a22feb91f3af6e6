// http_scan.cc -- the request and response head scanners.
#include "common/reference/http_scan.h"

#include <climits>
#include <cstring>

#include "common/counting/http_framing.h"

namespace vostrel {
namespace {

// A bounded view of the scanned bytes: the text ends at `count` or at the
// first NUL, found once up front so every later step compares one pointer.
class Cursor {
 public:
  Cursor(const char* text, int count) : at_(text), end_(text) {
    if (count > 0) {
      const void* nul = std::memchr(text, '\0', static_cast<size_t>(count));
      end_ = nul == nullptr ? text + count : static_cast<const char*>(nul);
    }
  }

  bool atEnd() const { return at_ >= end_; }
  unsigned char peek() const { return static_cast<unsigned char>(*at_); }
  // The byte `ahead` positions on, or 0 when the text ends before it.
  unsigned char peekAhead(int ahead) const {
    return end_ - at_ > ahead ? static_cast<unsigned char>(at_[ahead]) : 0;
  }
  const char* here() const { return at_; }

  void step(int characters) { at_ = end_ - at_ < characters ? end_ : at_ + characters; }
  void skipWhitespace() {
    while (at_ < end_ && isWhitespace(peek())) ++at_;
  }
  void skipWord() {
    while (at_ < end_ && !isWhitespace(peek())) ++at_;
  }
  // Moves to the next line feed; false when the text ends first.
  bool toLineFeed() {
    const void* feed = std::memchr(at_, '\n', static_cast<size_t>(end_ - at_));
    at_ = feed == nullptr ? end_ : static_cast<const char*>(feed);
    return at_ < end_;
  }
  // True when the bytes after the line feed under the cursor are "\r\n".
  bool blankLineFollows() const { return peekAhead(1) == '\r' && peekAhead(2) == '\n'; }
  bool startsWith(const char* literal, int length) const {
    if (end_ - at_ < length) return false;
    for (int i = 0; i < length; ++i) {
      if (at_[i] != literal[i]) return false;
    }
    return true;
  }
  // Reads a run of decimal digits; false when there is none. Saturates.
  bool readNumber(int32_t* value) {
    long long number = 0;
    bool any = false;
    while (at_ < end_ && peek() >= '0' && peek() <= '9') {
      number = number * 10 + (peek() - '0');
      if (number > INT32_MAX) number = INT32_MAX;
      any = true;
      ++at_;
    }
    if (any) *value = static_cast<int32_t>(number);
    return any;
  }

  static bool isWhitespace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');  // tab, LF, VT, FF, CR
  }
  static bool isControl(unsigned char c) { return c < 32 || c == 127; }

 private:
  const char* at_;
  const char* end_;
};

// Steps over the request method: any token a server may accept (WebDAV's PROPFIND and
// MKCOL, PATCH, REPORT alike), ended by white space. False when the first word is not a
// token, so that bytes which are no request line yield nothing.
bool stepOverMethod(Cursor& cursor) {
  const char* start = cursor.here();
  while (!cursor.atEnd() && framing::isTokenChar(cursor.peek())) cursor.step(1);
  if (cursor.here() == start || cursor.atEnd()) return false;
  return Cursor::isWhitespace(cursor.peek());
}

// Moves from the line feed under the cursor to the start of the next header
// line; false when the text or the header block ends first.
bool nextHeaderLine(Cursor& cursor) {
  if (cursor.atEnd() || cursor.blankLineFollows()) return false;
  cursor.skipWhitespace();
  return !cursor.atEnd();
}

}  // namespace

void parseHttpHeader(const char* text, int count, HeaderEntry entries[kHeaderEntries]) {
  if (text == nullptr || entries == nullptr) return;
  for (int i = 0; i < kHeaderEntries; ++i) entries[i] = HeaderEntry{nullptr, 0};
  Cursor cursor(text, count);
  cursor.skipWhitespace();
  if (cursor.atEnd() || !stepOverMethod(cursor)) return;
  cursor.skipWhitespace();
  if (cursor.atEnd()) return;
  const char* url = cursor.here();
  cursor.skipWord();
  entries[kUrlEntry] = HeaderEntry{url, static_cast<int32_t>(cursor.here() - url)};
  if (!cursor.toLineFeed()) return;
  // A blank line ends the head; nothing after it is a header.
  while (nextHeaderLine(cursor)) {
    if (cursor.startsWith("Host:", 5)) {
      cursor.step(5);
      cursor.skipWhitespace();
      if (cursor.atEnd()) return;
      const char* host = cursor.here();
      // Control characters include CR and LF; space and tab end it too.
      while (!cursor.atEnd() && cursor.peek() != ' ' && !Cursor::isControl(cursor.peek())) {
        cursor.step(1);
      }
      entries[kHostEntry] = HeaderEntry{host, static_cast<int32_t>(cursor.here() - host)};
      return;
    }
    if (!cursor.toLineFeed()) return;
  }
}

void parseHttpWriteHeader(const char* text, int count, int32_t* status, int32_t* voStatus) {
  if (status == nullptr || voStatus == nullptr) return;
  *status = 0;
  *voStatus = 0;
  if (text == nullptr) return;
  Cursor cursor(text, count);
  cursor.skipWhitespace();
  cursor.skipWord();
  cursor.skipWhitespace();
  cursor.readNumber(status);
  if (!cursor.toLineFeed()) return;
  while (nextHeaderLine(cursor)) {
    if (cursor.startsWith("Vo-Status:", 10)) {
      cursor.step(10);
      cursor.skipWhitespace();
      if (!cursor.readNumber(voStatus)) *voStatus = 0;
    }
    if (!cursor.toLineFeed()) return;
  }
}

}  // namespace vostrel
