// errno_kept.h -- keeps the server's errno across a hook: the value it had on
// entry is restored when the hook returns.
#pragma once

#include <cerrno>

namespace vostrel {

class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int saved_;
};

}  // namespace vostrel
