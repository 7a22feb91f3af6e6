// line_reader.cc -- shared text rules of the configuration readers.
#include "common/discovery/line_reader.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace vostrel {

// Supplies the text primitives the configuration readers are built from: a file is opened with
// openConfigFile, read piece by piece, and split into a keyword and its value by lineKeyword,
// wordIs and afterWord. The pointers returned lead into the caller's own buffer, so they last
// until the next read into it. The one piece of shared state is the replaceable file opener.
bool readConfigLine(FILE* stream, char* buffer, int readSize) {
  return std::fgets(buffer, readSize, stream) != nullptr;
}

namespace {
ConfigFileOpener configFileOpener = nullptr;
}  // namespace

FILE* openConfigFile(const char* path) {
  if (configFileOpener != nullptr) return configFileOpener(path);
  return std::fopen(path, "re");
}

void setConfigFileOpenerForTests(ConfigFileOpener opener) { configFileOpener = opener; }

const char* skipBlanks(const char* text) {
  while (*text != '\0' && isBlank(*text)) ++text;
  return text;
}

const char* lineKeyword(const char* line) {
  const char* start = skipBlanks(line);
  if (*start == '\0' || *start == '#') return nullptr;
  return start;
}

static int wordLength(const char* text) {
  int length = 0;
  while (text[length] != '\0' && !isBlank(text[length])) ++length;
  return length;
}

bool wordIs(const char* text, const char* keyword) {
  size_t length = static_cast<size_t>(wordLength(text));
  // The lengths are compared first; otherwise "Po" would match "Port", since just the word's own
  // length is compared.
  return length == std::strlen(keyword) && strncasecmp(text, keyword, length) == 0;
}

const char* afterWord(const char* text) { return skipBlanks(text + wordLength(text)); }

int copyWord(const char* text, const char* stops, char* out, int size) {
  int length = 0;
  // The end test has to come before strchr, which also finds the terminator of stops.
  while (text[length] != '\0' && !isBlank(text[length]) &&
         std::strchr(stops, text[length]) == nullptr) {
    ++length;
  }
  // Needs size to be at least 1. The full length is returned, so a result of size or more tells
  // the caller that the word was cut.
  int kept = length < size - 1 ? length : size - 1;
  std::memcpy(out, text, static_cast<size_t>(kept));
  out[kept] = '\0';
  return length;
}

int32_t digitRun(const char* text) {
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Clamping after each digit keeps the 64-bit value small enough that however many digits
    // follow cannot overflow it.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

int32_t toInt(const char* text) {
  text = skipBlanks(text);
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = digitRun(text);
  return static_cast<int32_t>(negative ? -value : value);
}

bool sameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

void chopLineEnd(char* line) {
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
    line[--length] = '\0';
}

}  // namespace vostrel
