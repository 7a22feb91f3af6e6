// include_tree.h -- the bounds every reader of an include tree keeps: how
// deep includes nest, how many files one reading opens, and no file inside
// itself.
//
// One tree per reading; start-up only (glob allocates); not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace vostrel {

inline constexpr int kMaxIncludeDepth = 16;
inline constexpr int kMaxIncludedFiles = 256;

class IncludeTree {
 public:
  // Opens `path` as the next level down. Null, with a log line naming the
  // path, when it cannot be read, is already open further up (a cycle), or a
  // bound is reached.
  FILE* enter(const char* path);
  // Closes the file of the deepest level.
  void leave(FILE* file);
  int depth() const { return depth_; }

 private:
  dev_t devices_[kMaxIncludeDepth] = {};
  ino_t inodes_[kMaxIncludeDepth] = {};
  int depth_ = 0;
  int filesOpened_ = 0;
};

// Calls visit(path, context) for every file `pattern` names (glob order; a
// directory stands for the files in it) and answers how many there were.
using IncludeVisitor = void (*)(const char* path, void* context);
int forEachIncluded(const char* pattern, IncludeVisitor visit, void* context);

}  // namespace vostrel
