// apache_walk.h -- the lines of an Apache configuration in the order the
// server reads them.
//
// Plain mode (the root's conf/httpd.conf): the lines of one stream, unchanged.
// Installed mode (VOSTREL_SERVER_CONFIG): Include and IncludeOptional are
// followed (globs and directories, relative to ServerRoot, bounded depth and
// file count, a file that includes itself refused with a log line);
// <IfModule> is decided by the LoadModule lines seen so far, <IfDefine> by the
// server's defines, and the section lines themselves are not handed out;
// ${NAME} is expanded from Define, the environment, then the envvars file
// beside the main configuration. LoadModule lines are noted in both modes.
//
// One walker per reading, start-up only (glob and stdio allocate); not
// thread-safe.
#pragma once

#include <glob.h>
#include <sys/types.h>

#include <cstdio>

#include "common/discovery/include_tree.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/shell_assignments.h"

namespace vostrel {

inline constexpr int kMaxLoadedModules = 128;
inline constexpr int kModuleNameSize = 48;
inline constexpr int kMaxDefines = 32;
inline constexpr int kDefineNameSize = 48;
inline constexpr int kDefineValueSize = 208;

// Setting with the server's -D names (space or comma separated), added to the
// ones on the process's own command line.
inline constexpr const char* kApacheDefinesVariable = "VOSTREL_APACHE_DEFINES";

class ApacheConfigWalker {
 public:
  ApacheConfigWalker() = default;
  ~ApacheConfigWalker();
  ApacheConfigWalker(const ApacheConfigWalker&) = delete;
  ApacheConfigWalker& operator=(const ApacheConfigWalker&) = delete;

  // Plain mode over `stream`, which stays the caller's to close.
  void adopt(FILE* stream);

  // Installed mode: opens `path` (logged when it cannot be). serverRoot ends
  // in '/' and anchors relative Include paths until a ServerRoot line moves
  // it; envvarsPath may be null.
  bool openInstalled(const char* path, const char* serverRoot, const char* envvarsPath);

  // The next line into `line` (kLineBufferSize bytes), each read taking at
  // most readSize - 1 characters; false at the end of everything.
  bool next(char* line, int readSize);

  bool installed() const { return installed_; }
  // "ssl_module" or "mod_ssl.c" forms; built-in modules count as loaded.
  bool moduleLoaded(const char* name) const;
  bool defined(const char* name) const;
  // X of the last "LoadModule mpm_X_module", or "" when there was none.
  const char* mpmName() const { return mpm_; }
  // A walk that only looks (the MPM from LoadModule) logs nothing.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Where relative paths start (ends in '/').
  const char* serverRoot() const { return serverRoot_; }

  // out = text with ${NAME} expanded (an unknown name stays as written);
  // false when the result does not fit in `size` bytes.
  bool expand(const char* text, char* out, int size);

 private:
  struct Level {
    FILE* file;
    bool owned;
    dev_t device;
    ino_t inode;
    bool hasMatches;  // an Include's remaining glob matches
    glob_t matches;
    size_t nextMatch;
    bool optional;  // IncludeOptional: a missing file is not worth a log line
  };

  bool handleInstalledLine(char* line);
  void noteModule(const char* keyword);
  void noteDefine(const char* value);
  void addDefine(const char* name, size_t length, const char* value);
  void readCommandLineDefines();
  void include(const char* value, bool optional);
  bool pushFile(const char* path, bool optional);
  void skipSection(Level& level);
  bool openNextMatch(Level& level);
  void popLevel();
  const char* lookup(const char* name);
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Level levels_[kMaxIncludeDepth] = {};
  int depth_ = 0;
  int filesOpened_ = 0;
  bool installed_ = false;
  bool quiet_ = false;
  char serverRoot_[kLineBufferSize] = {};
  char mpm_[kModuleNameSize] = {};
  char modules_[kMaxLoadedModules][kModuleNameSize] = {};
  int moduleCount_ = 0;
  char defineNames_[kMaxDefines][kDefineNameSize] = {};
  char defineValues_[kMaxDefines][kDefineValueSize] = {};
  bool defineHasValue_[kMaxDefines] = {};
  int defineCount_ = 0;
  const char* envvarsPath_ = nullptr;
  bool envvarsLoaded_ = false;
  ShellAssignments envvars_;
};

}  // namespace vostrel
