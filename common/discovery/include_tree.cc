// include_tree.cc -- bounded, cycle-free opening of included configuration files.
#include "common/discovery/include_tree.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstring>

#include "common/base/adapter_log.h"
#include "common/discovery/line_reader.h"

namespace vostrel {

// A returned file must be given back through leave(), innermost first, because the two calls
// maintain a stack of the files currently open.
FILE* IncludeTree::enter(const char* path) {
  if (depth_ == kMaxIncludeDepth) {
    logMessage("include %s refused: includes nested deeper than %d", path, kMaxIncludeDepth);
    return nullptr;
  }
  if (filesOpened_ == kMaxIncludedFiles) {
    logMessage("include %s refused: more than %d configuration files", path, kMaxIncludedFiles);
    return nullptr;
  }
  FILE* file = openConfigFile(path);
  if (file == nullptr) {
    logMessage("include file %s cannot be read", path);
    return nullptr;
  }
  struct stat info;
  bool known = ::fstat(fileno(file), &info) == 0;
  // Only files still open are compared, so one file may be included again after it was left.
  for (int i = 0; known && i < depth_; ++i) {
    if (devices_[i] == info.st_dev && inodes_[i] == info.st_ino) {
      logMessage("include %s refused: it would include itself", path);
      std::fclose(file);
      return nullptr;
    }
  }
  devices_[depth_] = known ? info.st_dev : 0;
  inodes_[depth_] = known ? info.st_ino : 0;
  ++depth_;
  // leave() does not lower this count: it limits the files of the whole reading, while depth_
  // limits the nesting.
  ++filesOpened_;
  return file;
}

void IncludeTree::leave(FILE* file) {
  std::fclose(file);
  --depth_;
  devices_[depth_] = 0;
  inodes_[depth_] = 0;
}

int forEachIncluded(const char* pattern, IncludeVisitor visit, void* context) {
  char directory[4096];
  struct stat info;
  if (std::strpbrk(pattern, "*?[") == nullptr && ::stat(pattern, &info) == 0 &&
      S_ISDIR(info.st_mode) &&
      std::snprintf(directory, sizeof directory, "%s/*", pattern) <
          static_cast<int>(sizeof directory)) {
    // A directory is replaced by a pattern for its entries. If that pattern does not fit, the
    // directory itself is matched and then skipped below.
    pattern = directory;
  }
  glob_t matches;
  if (::glob(pattern, 0, nullptr, &matches) != 0) {
    ::globfree(&matches);
    // No match and a failed glob both count as zero files visited, without a log line.
    return 0;
  }
  int visited = 0;
  for (size_t i = 0; i < matches.gl_pathc; ++i) {
    // Only known directories are skipped; a path that stat cannot examine still reaches the
    // visitor.
    if (::stat(matches.gl_pathv[i], &info) == 0 && S_ISDIR(info.st_mode)) continue;
    visit(matches.gl_pathv[i], context);
    ++visited;
  }
  ::globfree(&matches);
  return visited;
}

}  // namespace vostrel
