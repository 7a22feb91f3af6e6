// http_scan.cc -- the request and response head scanners.
#include "common/http_scan.h"

#include <climits>

namespace vostrel {
namespace {

// A bounded view of the scanned bytes: the text ends at `count` or at a NUL.
class Cursor {
 public:
  Cursor(const char* text, int count) : text_(text), count_(count < 0 ? 0 : count) {}

  bool atEnd() const { return at_ >= count_ || text_[at_] == '\0'; }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
  // The byte `ahead` positions on, or 0 when the text ends before it.
  unsigned char peekAhead(int ahead) const {
    for (int i = 0; i <= ahead; ++i) {
      if (at_ + i >= count_ || text_[at_ + i] == '\0') return 0;
    }
    return static_cast<unsigned char>(text_[at_ + ahead]);
  }
  const char* here() const { return text_ + at_; }
  int position() const { return at_; }

  void step(int characters) {
    while (characters-- > 0 && !atEnd()) ++at_;
  }
  void skipWhitespace() {
    while (!atEnd() && isWhitespace(peek())) ++at_;
  }
  void skipWord() {
    while (!atEnd() && !isWhitespace(peek())) ++at_;
  }
  // Moves to the next line feed; false when the text ends first.
  bool toLineFeed() {
    while (!atEnd() && peek() != '\n') ++at_;
    return !atEnd();
  }
  // True when the bytes after the line feed under the cursor are "\r\n".
  bool blankLineFollows() const { return peekAhead(1) == '\r' && peekAhead(2) == '\n'; }
  bool startsWith(const char* literal) const {
    for (int i = 0; literal[i] != '\0'; ++i) {
      if (peekAhead(i) != static_cast<unsigned char>(literal[i])) return false;
    }
    return true;
  }
  // Reads a run of decimal digits; false when there is none. Saturates.
  bool readNumber(int32_t* value) {
    long long number = 0;
    bool any = false;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      number = number * 10 + (peek() - '0');
      if (number > INT32_MAX) number = INT32_MAX;
      any = true;
      ++at_;
    }
    if (any) *value = static_cast<int32_t>(number);
    return any;
  }

  static bool isWhitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static bool isControl(unsigned char c) { return c < 32 || c == 127; }

 private:
  const char* text_;
  int count_;
  int at_ = 0;
};

// Steps over the request method; false when it is not one that is measured.
bool stepOverMethod(Cursor& cursor) {
  switch (cursor.peek()) {
    case 'G':
    case 'P': {
      unsigned char second = cursor.peekAhead(1);
      if (second == 'E' || second == 'U') {
        if (cursor.peekAhead(2) != 'T') return false;
        cursor.step(3);
        return true;
      }
      if (second == 'O') {
        cursor.step(4);
        return true;
      }
      return false;
    }
    case 'H':
      cursor.step(4);
      return true;
    case 'T':
      cursor.step(5);
      return true;
    case 'D':
      cursor.step(6);
      return true;
    case 'O':
      cursor.step(7);
      return true;
    default:
      return false;
  }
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
  const int urlStart = cursor.position();
  entries[kUrlEntry].start = cursor.here();
  cursor.skipWord();
  entries[kUrlEntry].length = cursor.position() - urlStart;
  if (!cursor.toLineFeed()) return;
  // A blank line ends the head; nothing after it is a header.
  while (nextHeaderLine(cursor)) {
    if (cursor.startsWith("Host:")) {
      cursor.step(5);
      cursor.skipWhitespace();
      if (cursor.atEnd()) return;
      const int hostStart = cursor.position();
      entries[kHostEntry].start = cursor.here();
      while (!cursor.atEnd() && !Cursor::isWhitespace(cursor.peek()) &&
             !Cursor::isControl(cursor.peek())) {
        cursor.step(1);
      }
      entries[kHostEntry].length = cursor.position() - hostStart;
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
    if (cursor.startsWith("Vo-Status:")) {
      cursor.step(10);
      cursor.skipWhitespace();
      if (!cursor.readNumber(voStatus)) *voStatus = 0;
    }
    if (!cursor.toLineFeed()) return;
  }
}

}  // namespace vostrel
