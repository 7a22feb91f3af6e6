// apache_walk.cc -- the Apache configuration's lines as the server reads them:
// includes, conditional sections and ${NAME} expansion.
#include "common/discovery/apache_walk.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/base/adapter_log.h"
#include "common/discovery/variable_expansion.h"

namespace vostrel {
namespace {

// Compiled into Debian's apache2 (apache2 -l): loaded without a LoadModule line.
struct BuiltinModule {
  // The form a LoadModule line uses, such as so_module; an <IfModule> test may use either this or
  // the source name.
  const char* identifier;
  const char* source;
};
// moduleLoaded() compares against both columns, because core.c and http_core.c lack the "mod_"
// prefix that its conversion from source name to identifier relies on.
constexpr BuiltinModule kBuiltinModules[] = {
    {"core_module", "core.c"},
    {"so_module", "mod_so.c"},
    {"watchdog_module", "mod_watchdog.c"},
    {"http_module", "http_core.c"},
    {"log_config_module", "mod_log_config.c"},
    {"logio_module", "mod_logio.c"},
    {"version_module", "mod_version.c"},
    {"unixd_module", "mod_unixd.c"},
};

// The length test has to come first: with a suffix longer than the text, the pointer passed to
// strcmp would lie before the start of the text.
bool hasSuffix(const char* text, const char* suffix) {
  size_t length = std::strlen(text);
  size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

// Whatever follows the prefix is ignored, so "</IfModule>" matches "</IfModule" with its bracket
// still attached.
bool startsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The first argument of a directive, without surrounding quotes.
void argumentWord(const char* value, const char* stops, char* out, int size) {
  // A quoted argument runs to the matching quote and may hold blanks: "/etc/my conf" yields
  // /etc/my conf. Without a closing quote the rest of the line is taken. The stop characters apply
  // only to the unquoted form, and a result that is too long is cut to size - 1 characters.
  if (*value == '"' || *value == '\'') {
    const char* end = std::strchr(value + 1, *value);
    size_t length = end != nullptr ? static_cast<size_t>(end - value - 1) : std::strlen(value + 1);
    if (length >= static_cast<size_t>(size)) length = static_cast<size_t>(size) - 1;
    std::memcpy(out, value + 1, length);
    out[length] = '\0';
    return;
  }
  copyWord(value, stops, out, size);
}

bool hasWildcard(const char* path) { return std::strpbrk(path, "*?[") != nullptr; }

// Section openings that are always entered: the version and file tests are
// true for the servers this is used with.
bool isAlwaysTrueSection(const char* keyword) {
  return wordIs(keyword, "<IfVersion") || wordIs(keyword, "<IfFile") ||
         wordIs(keyword, "<IfDirective") || wordIs(keyword, "<IfSection");
}

bool isSectionClosing(const char* keyword) {
  for (const char* name :
       {"</IfModule", "</IfDefine", "</IfVersion", "</IfFile", "</IfDirective", "</IfSection"}) {
    if (startsWithNoCase(keyword, name)) return true;
  }
  return false;
}

}  // namespace

// Popping every level closes the files the walker opened and frees its glob results, so a walk can
// be abandoned before next() has returned false.
ApacheConfigWalker::~ApacheConfigWalker() {
  while (depth_ > 0) popLevel();
}

void ApacheConfigWalker::adopt(FILE* stream) {
  while (depth_ > 0) popLevel();
  installed_ = false;
  // The second field marks the stream as not owned, which keeps next() and popLevel() from closing
  // the caller's file.
  levels_[0] = Level{stream, false, 0, 0, false, {}, 0, false};
  depth_ = 1;
  filesOpened_ = 1;
}

bool ApacheConfigWalker::openInstalled(const char* path, const char* serverRoot,
                                       const char* envvarsPath) {
  while (depth_ > 0) popLevel();
  installed_ = true;
  std::snprintf(serverRoot_, sizeof serverRoot_, "%s", serverRoot);
  envvarsPath_ = envvarsPath;
  // The defines must be known before the first line is read, since an <IfDefine> is decided at the
  // moment its opening line is met.
  readCommandLineDefines();
  return pushFile(path, false);
}

// The levels form a stack, and lines come from the top one. An include pushes a level, so its
// files are read completely before the including file continues after its Include line.
bool ApacheConfigWalker::next(char* line, int readSize) {
  while (depth_ > 0) {
    Level& top = levels_[depth_ - 1];
    // A level without an open file is an Include between two of its glob matches; it is popped
    // once no further match can be opened.
    if (top.file == nullptr) {
      if (!openNextMatch(top)) popLevel();
      continue;
    }
    if (!readConfigLine(top.file, line, readSize)) {
      if (top.owned) std::fclose(top.file);
      // Clearing the pointer keeps popLevel() from closing the file a second time, and tells the
      // next round to open the following match.
      top.file = nullptr;
      if (!top.hasMatches) popLevel();
      continue;
    }
    if (!installed_) {
      const char* keyword = lineKeyword(line);
      if (keyword != nullptr && wordIs(keyword, "LoadModule")) noteModule(keyword);
      return true;
    }
    // A false result means the line was consumed here, so the loop goes on to the next one,
    // possibly in a file that was just included.
    if (handleInstalledLine(line)) return true;
  }
  return false;
}

// False for the lines the walker acts on itself (includes, sections, Define).
bool ApacheConfigWalker::handleInstalledLine(char* line) {
  const char* keyword = lineKeyword(line);
  // Lines without a keyword are passed on to the caller unchanged.
  if (keyword == nullptr) return true;
  if (std::strstr(line, "${") != nullptr) {
    char expanded[kLineBufferSize];
    if (expand(line, expanded, sizeof expanded)) {
      // The expanded text fits, because both buffers hold kLineBufferSize bytes.
      std::memcpy(line, expanded, std::strlen(expanded) + 1);
    } else {
      report("Apache configuration line too long after ${} expansion, kept as written");
    }
    // The keyword points into the line that was just overwritten, and the expansion may have
    // changed the first word, so it is looked up again.
    keyword = lineKeyword(line);
    if (keyword == nullptr) return true;
  }
  const char* value = afterWord(keyword);
  if (wordIs(keyword, "Include") || wordIs(keyword, "IncludeOptional")) {
    include(value, wordIs(keyword, "IncludeOptional"));
    return false;
  }
  if (wordIs(keyword, "<IfModule") || wordIs(keyword, "<IfDefine")) {
    char name[kModuleNameSize];
    bool negated = *value == '!';
    copyWord(negated ? value + 1 : value, ">", name, sizeof name);
    bool holds = wordIs(keyword, "<IfModule") ? moduleLoaded(name) : defined(name);
    // The section is skipped when the test and the negation agree. For "<IfModule !mod_ssl.c>"
    // with ssl_module loaded, both are true and the body is passed over; without the module they
    // differ, and only the opening line is dropped.
    if (holds == negated) skipSection(levels_[depth_ - 1]);
    return false;
  }
  // Closing lines get here only from sections that were entered, because skipSection() consumes
  // the closing line of a skipped one. Dropping them needs no nesting count.
  if (isAlwaysTrueSection(keyword) || isSectionClosing(keyword)) return false;
  if (wordIs(keyword, "Define")) {
    noteDefine(value);
    return false;
  }
  if (wordIs(keyword, "LoadModule")) noteModule(keyword);
  if (wordIs(keyword, "ServerRoot")) {
    char root[kLineBufferSize];
    // One byte is held back so that the slash added below still fits.
    argumentWord(value, "", root, sizeof root - 1);
    size_t length = std::strlen(root);
    if (length > 0) {
      if (root[length - 1] != '/') std::memcpy(root + length++, "/", 2);
      std::memcpy(serverRoot_, root, length + 1);
    }
  }
  // LoadModule and ServerRoot lines are noted and still handed to the caller, unlike Include and
  // Define.
  return true;
}

// The answer depends on how far the walk has come: a module loaded further down does not count
// yet.
bool ApacheConfigWalker::moduleLoaded(const char* name) const {
  char identifier[kModuleNameSize];
  if (hasSuffix(name, ".c")) {
    for (const auto& builtin : kBuiltinModules) {
      if (std::strcmp(builtin.source, name) == 0) return true;
    }
    // mod_ssl.c names the module that LoadModule calls ssl_module.
    size_t length = std::strlen(name);
    // The identifier is the name without "mod_" and ".c" (6 characters) plus "_module" (7). For
    // mod_ssl.c that is 9 - 6 + 7 = 10 characters, giving ssl_module. The >= leaves room for the
    // NUL.
    if (std::strncmp(name, "mod_", 4) != 0 || length - 6 + 7 >= sizeof identifier) return false;
    std::snprintf(identifier, sizeof identifier, "%.*s_module", static_cast<int>(length - 6),
                  name + 4);
  } else {
    std::snprintf(identifier, sizeof identifier, "%s", name);
  }
  for (const auto& builtin : kBuiltinModules) {
    if (std::strcmp(builtin.identifier, identifier) == 0) return true;
  }
  for (int i = 0; i < moduleCount_; ++i) {
    if (std::strcmp(modules_[i], identifier) == 0) return true;
  }
  return false;
}

// A name counts as defined even when it has no value; lookup(), in contrast, passes over such
// names.
bool ApacheConfigWalker::defined(const char* name) const {
  for (int i = 0; i < defineCount_; ++i) {
    if (std::strcmp(defineNames_[i], name) == 0) return true;
  }
  return false;
}

void ApacheConfigWalker::noteModule(const char* keyword) {
  char name[kModuleNameSize];
  // A name that does not fit is ignored whole, as a cut one could match another module.
  if (copyWord(afterWord(keyword), "", name, sizeof name) >= kModuleNameSize) return;
  if (std::strncmp(name, "mpm_", 4) == 0 && hasSuffix(name, "_module")) {
    // The 11 characters removed are "mpm_" and "_module": mpm_event_module has 16, which leaves
    // the 5 of "event". This happens before the duplicate and capacity tests, so a later MPM line
    // replaces the name even when the list is full.
    std::snprintf(mpm_, sizeof mpm_, "%.*s", static_cast<int>(std::strlen(name) - 11), name + 4);
  }
  // Built-in and already noted modules take no slot, and names beyond the capacity are dropped
  // without a log line.
  if (moduleCount_ < kMaxLoadedModules && !moduleLoaded(name)) {
    std::memcpy(modules_[moduleCount_++], name, std::strlen(name) + 1);
  }
}

void ApacheConfigWalker::addDefine(const char* name, size_t length, const char* value) {
  // Names that are empty or too long are ignored, which also keeps the index [length] used below
  // inside the column.
  if (length == 0 || length >= static_cast<size_t>(kDefineNameSize)) return;
  int slot = 0;
  // The name need not end in a NUL, since the environment list is split in place. The comparison
  // therefore covers length characters and then requires the stored name to end there: "SS" does
  // not match a stored "SSL".
  while (slot < defineCount_ && (std::strncmp(defineNames_[slot], name, length) != 0 ||
                                 defineNames_[slot][length] != '\0')) {
    ++slot;
  }
  // Only a new name can reach this slot number, so a full table still accepts new values for names
  // it holds.
  if (slot == kMaxDefines) return;
  if (slot == defineCount_) ++defineCount_;
  std::memcpy(defineNames_[slot], name, length);
  defineNames_[slot][length] = '\0';
  defineHasValue_[slot] = value != nullptr;
  std::snprintf(defineValues_[slot], kDefineValueSize, "%s", value != nullptr ? value : "");
}

// "Define NAME [value]".
void ApacheConfigWalker::noteDefine(const char* value) {
  char name[kDefineNameSize];
  int length = copyWord(value, "", name, sizeof name);
  if (length >= kDefineNameSize) return;
  const char* rest = afterWord(value);
  char text[kDefineValueSize];
  argumentWord(rest, "", text, sizeof text);
  // A name given without a value is stored with null, so <IfDefine> sees it but ${NAME} does not
  // take an empty text from it.
  addDefine(name, static_cast<size_t>(length), *rest != '\0' ? text : nullptr);
}

// The -D names the server was started with. The shim runs inside the server,
// so its own command line is the one the server parsed; the setting adds
// names for readers that run elsewhere (a test, the module host).
void ApacheConfigWalker::readCommandLineDefines() {
  if (FILE* file = std::fopen("/proc/self/cmdline", "re")) {
    char arguments[8192];
    size_t length = std::fread(arguments, 1, sizeof arguments - 1, file);
    std::fclose(file);
    arguments[length] = '\0';
    bool afterFlag = false;
    // The kernel separates the arguments with NUL bytes, so each step moves past one string and
    // its terminator. The NUL written after the data bounds the last string even if the read was
    // cut.
    for (size_t at = 0; at < length; at += std::strlen(arguments + at) + 1) {
      const char* argument = arguments + at;
      // "-D NAME" arrives as two arguments, so the flag carries over to the next round; "-DNAME"
      // is handled in one.
      if (afterFlag) {
        addDefine(argument, std::strlen(argument), nullptr);
        afterFlag = false;
      } else if (std::strcmp(argument, "-D") == 0) {
        afterFlag = true;
      } else if (std::strncmp(argument, "-D", 2) == 0) {
        addDefine(argument + 2, std::strlen(argument + 2), nullptr);
      }
    }
  }
  if (const char* names = std::getenv(kApacheDefinesVariable)) {
    while (*names != '\0') {
      size_t length = std::strcspn(names, " \t,");
      addDefine(names, length, nullptr);
      names += length;
      names += std::strspn(names, " \t,");
    }
  }
}

void ApacheConfigWalker::include(const char* value, bool optional) {
  char word[kLineBufferSize];
  argumentWord(value, "", word, sizeof word);
  if (word[0] == '\0') return;
  char pattern[2 * kLineBufferSize];
  int length =
      std::snprintf(pattern, sizeof pattern, "%s%s", word[0] == '/' ? "" : serverRoot_, word);
  if (length < 0 || static_cast<size_t>(length) >= sizeof pattern) return;
  struct stat info;
  // A directory stands for every file in it.
  if (!hasWildcard(pattern) && ::stat(pattern, &info) == 0 && S_ISDIR(info.st_mode) &&
      static_cast<size_t>(length) + 2 < sizeof pattern) {
    std::strcat(pattern, "/*");
  }
  // The array has kMaxIncludeDepth slots, and this test keeps the new level within them.
  if (depth_ == kMaxIncludeDepth) {
    report("Include %s refused: includes nested deeper than %d", pattern, kMaxIncludeDepth);
    return;
  }
  Level& level = levels_[depth_];
  // The level starts without a file; next() opens the first match when it finds this level on top.
  level = Level{nullptr, true, 0, 0, true, {}, 0, optional};
  int result = ::glob(pattern, 0, nullptr, &level.matches);
  if (result != 0) {
    if (result != GLOB_NOMATCH) ::globfree(&level.matches);
    if (!optional) report("Include %s: no such file", pattern);
    return;
  }
  // The level counts only after glob has succeeded, so a failed include leaves the stack as it
  // was.
  ++depth_;
}

bool ApacheConfigWalker::openNextMatch(Level& level) {
  if (!level.hasMatches) return false;
  while (level.nextMatch < level.matches.gl_pathc) {
    const char* path = level.matches.gl_pathv[level.nextMatch++];
    struct stat info;
    // Subdirectories among the matches are not descended into.
    if (::stat(path, &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (filesOpened_ >= kMaxIncludedFiles) {
      report("Include %s refused: more than %d configuration files", path, kMaxIncludedFiles);
      // Moving to the end gives up the remaining matches, so the limit is reported once for this
      // include and not for every file left.
      level.nextMatch = level.matches.gl_pathc;
      return false;
    }
    FILE* file = openConfigFile(path);
    if (file == nullptr) {
      if (!level.optional) report("Include file %s cannot be read", path);
      continue;
    }
    struct stat opened;
    bool known = ::fstat(fileno(file), &opened) == 0;
    bool cycle = false;
    // Only the levels below this one are compared, by device and inode, so a different path or a
    // link to the same file is still recognised. Including one file twice in succession is
    // allowed, because its first reading is already closed.
    for (int i = 0; known && i < depth_ - 1; ++i) {
      cycle = cycle || (levels_[i].file != nullptr && levels_[i].device == opened.st_dev &&
                        levels_[i].inode == opened.st_ino);
    }
    if (cycle) {
      report("Include %s refused: it would include itself", path);
      std::fclose(file);
      continue;
    }
    ++filesOpened_;
    level.file = file;
    level.device = known ? opened.st_dev : 0;
    level.inode = known ? opened.st_ino : 0;
    return true;
  }
  return false;
}

bool ApacheConfigWalker::pushFile(const char* path, bool optional) {
  FILE* file = openConfigFile(path);
  if (file == nullptr) return false;
  struct stat opened;
  bool known = ::fstat(fileno(file), &opened) == 0;
  levels_[depth_] = Level{
      file, true, known ? opened.st_dev : 0, known ? opened.st_ino : 0, false, {}, 0, optional};
  ++depth_;
  ++filesOpened_;
  return true;
}

// Passes over a section whose condition is false, through its closing line;
// sections nested in it go with it.
void ApacheConfigWalker::skipSection(Level& level) {
  char line[kLineBufferSize];
  // The opening line has already been read, so counting starts at one. Any "<If" line raises the
  // count, including a plain <If>, whose "</If>" lowers it again. At the end of the file the loop
  // stops, and next() then closes the level.
  int open = 1;
  while (readConfigLine(level.file, line, kBlockLineReadSize)) {
    const char* keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    if (startsWithNoCase(keyword, "</If")) {
      if (--open == 0) return;
    } else if (startsWithNoCase(keyword, "<If")) {
      ++open;
    }
  }
}

void ApacheConfigWalker::popLevel() {
  Level& top = levels_[depth_ - 1];
  if (top.file != nullptr && top.owned) std::fclose(top.file);
  if (top.hasMatches) ::globfree(&top.matches);
  // Resetting the slot removes the freed pointers before a later include reuses it.
  top = Level{};
  --depth_;
}

// Define, then the environment, then (for a name both leave unset) the
// envvars file, read once.
const char* ApacheConfigWalker::lookup(const char* name) {
  for (int i = 0; i < defineCount_; ++i) {
    if (defineHasValue_[i] && std::strcmp(defineNames_[i], name) == 0) return defineValues_[i];
  }
  if (const char* value = std::getenv(name)) return value;
  if (!installed_ || envvarsPath_ == nullptr || envvarsPath_[0] == '\0') return nullptr;
  if (!envvarsLoaded_) {
    // Set before loading, so that a file that cannot be read is not tried again for each unknown
    // name.
    envvarsLoaded_ = true;
    envvars_.load(envvarsPath_);
  }
  return envvars_.find(name);
}

bool ApacheConfigWalker::expand(const char* text, char* out, int size) {
  return expandVariables(text, out, size, [this](const char* name) { return lookup(name); });
}

void ApacheConfigWalker::report(const char* format, ...) {
  if (quiet_) return;
  char text[kMessageSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  printErrorMsg(text);
}

}  // namespace vostrel
