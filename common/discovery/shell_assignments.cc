// shell_assignments.cc -- the plain assignments of a shell file, never run.
#include "common/discovery/shell_assignments.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/discovery/line_reader.h"

namespace vostrel {
namespace {

// Turns the simple assignments of a shell file into a small name-to-value table without running
// anything. load() empties the table and hands each line to parseLine(), which strips quotes,
// expands variables and stores the result through assign(). Expansion looks names up in the same
// table while it is being filled, so the order of lines matters: a reference sees only what
// earlier lines have set.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What a shell would have to compute: such a line is left out whole.
bool needsAShell(const char* value) {
  for (const char* p = value; *p != '\0'; ++p) {
    // Quotes are not considered here, so a backquote or "$(" inside single quotes also drops the
    // line.
    if (*p == '`' || (p[0] == '$' && p[1] == '(')) return true;
    if (p[0] == '$' && p[1] == '{') {
      const char* q = p + 2;
      while (isNameChar(*q)) ++q;
      if (*q != '}') return true;  // ${NAME:-x}, ${NAME##x}, ${#NAME}, ...
    }
  }
  return false;
}

}  // namespace

bool ShellAssignments::load(const char* path) {
  count_ = 0;
  FILE* file = openConfigFile(path);
  if (file == nullptr) return false;
  char line[kLineBufferSize];
  while (readConfigLine(file, line, kLineReadSize)) {
    chopLineEnd(line);
    parseLine(line);
  }
  std::fclose(file);
  return true;
}

const char* ShellAssignments::find(const char* name) const {
  // assign() keeps one entry per name, so the direction of the search does not affect the result.
  for (int i = count_ - 1; i >= 0; --i) {
    if (std::strcmp(entries_[i].name, name) == 0) return entries_[i].value;
  }
  return nullptr;
}

void ShellAssignments::assign(const char* name, const char* value) {
  for (int i = 0; i < count_; ++i) {
    // A repeated name is overwritten in place and takes no new slot, so it still updates when the
    // table is full.
    if (std::strcmp(entries_[i].name, name) == 0) {
      std::snprintf(entries_[i].value, kShellValueSize, "%s", value);
      return;
    }
  }
  if (count_ == kMaxShellAssignments) return;
  std::snprintf(entries_[count_].name, kShellNameSize, "%s", name);
  std::snprintf(entries_[count_].value, kShellValueSize, "%s", value);
  ++count_;
}

// "[export ]NAME=value"; false for every other line.
bool ShellAssignments::parseLine(const char* line) {
  const char* p = skipBlanks(line);
  // The blank after "export" is required; a line such as "exported=1" is read as a plain name.
  if (std::strncmp(p, "export", 6) == 0 && isBlank(p[6])) p = skipBlanks(p + 6);
  if (!isNameStart(*p)) return false;
  const char* nameStart = p;
  while (isNameChar(*p)) ++p;
  // A name has at most 47 characters, which leaves room for the terminator in name[].
  if (*p != '=' || p - nameStart >= kShellNameSize) return false;
  char name[kShellNameSize];
  std::memcpy(name, nameStart, static_cast<size_t>(p - nameStart));
  name[p - nameStart] = '\0';
  ++p;
  if (needsAShell(p)) return false;

  char value[kShellValueSize];
  int used = 0;
  char quote = '\0';
  auto put = [&](const char* text, size_t length) {
    // Keeps one byte for the terminator: with 460 bytes used, 3 more fit and 4 are refused.
    if (used + static_cast<int>(length) >= kShellValueSize) return false;
    std::memcpy(value + used, text, length);
    used += static_cast<int>(length);
    return true;
  };
  for (; *p != '\0'; ++p) {
    if (quote == '\0' && (isBlank(*p) || *p == ';' || *p == '#')) break;
    // Outside quotes `quote` is '\0', which *p cannot be inside this loop, so only a real closing
    // quote matches.
    if (*p == quote) {
      quote = '\0';
      continue;
    }
    if (quote == '\0' && (*p == '"' || *p == '\'')) {
      quote = *p;
      continue;
    }
    // Single quotes keep '$' literal, and so does a '$' before anything but a name or '{', as in
    // "$1".
    if (*p == '$' && quote != '\'' && (isNameStart(p[1]) || p[1] == '{')) {
      bool braced = p[1] == '{';
      const char* start = p + (braced ? 2 : 1);
      const char* end = start;
      while (isNameChar(*end)) ++end;
      char ref[kShellNameSize];
      size_t length = static_cast<size_t>(end - start);
      if (length >= sizeof ref) return false;
      std::memcpy(ref, start, length);
      ref[length] = '\0';
      const char* found = find(ref);
      if (found == nullptr) found = std::getenv(ref);
      // The found text is copied as it is and not scanned again, so a '$' or quote within it stays
      // literal. An unknown name adds nothing.
      if (found != nullptr && !put(found, std::strlen(found))) return false;
      p = braced ? end : end - 1;  // the loop steps over '}' or the name's last character
      continue;
    }
    if (!put(p, 1)) return false;
  }
  // A quote still open at the line's end drops the assignment; values do not continue on the next
  // line.
  if (quote != '\0') return false;
  value[used] = '\0';
  assign(name, value);
  return true;
}

}  // namespace vostrel
