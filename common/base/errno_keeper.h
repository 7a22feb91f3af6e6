// errno_keeper.h -- keeps the caller's errno across the library's own work: the
// value on entry is put back when the scope ends, so bookkeeping never shows
// through to the server.
#pragma once

#include <cerrno>

namespace vostrel {

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

}  // namespace vostrel
