// shell_assignments.h -- reads the plain "NAME=value" and "export NAME=value"
// lines of a shell file (Debian's apache2 envvars) without running it.
//
// Values may be bare, '...' or "..."; $NAME and ${NAME} inside them expand from
// the file's own earlier lines, then from the environment (unset: empty).
// Lines with anything a shell would have to compute (command substitution,
// ${NAME:-x}, ${NAME##x} and the like) are left out, so a value is either the
// file's plain value or absent. Fixed-size table; one reader per object, not
// thread-safe.
#pragma once

namespace vostrel {

inline constexpr int kMaxShellAssignments = 32;
inline constexpr int kShellNameSize = 48;
inline constexpr int kShellValueSize = 464;

class ShellAssignments {
 public:
  // Reads `path`; false (and an empty table) when it cannot be opened.
  bool load(const char* path);
  // The value the file gives `name` (its last plain assignment), or null.
  const char* find(const char* name) const;
  int size() const { return count_; }

 private:
  void assign(const char* name, const char* value);
  bool parseLine(const char* line);

  struct Entry {
    char name[kShellNameSize];
    char value[kShellValueSize];
  };
  Entry entries_[kMaxShellAssignments] = {};
  int count_ = 0;
};

}  // namespace vostrel
