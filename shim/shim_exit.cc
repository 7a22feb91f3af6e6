// shim_exit.cc -- the _exit and _Exit hooks: a worker that ends without exit() (Apache's
// threaded children do) still adds its last counts to its bucket.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "common/counting/exit_flush.h"
#include "shim/real_calls.h"
#include "shim/reentry_guard.h"

namespace vostrel {
namespace {

[[noreturn]] void endProcess(void (*real)(int), int status) {
  if (!insideShim()) {
    ShimScope scope;
    exitFlush();
  }
  if (real != nullptr) real(status);
  // Only if the real call could not be found (or returned, which it cannot).
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace
}  // namespace vostrel

extern "C" {

__attribute__((visibility("default"))) void _exit(int status) {
  vostrel::endProcess(vostrel::real__exit(), status);
}

__attribute__((visibility("default"))) void _Exit(int status) {
  vostrel::endProcess(vostrel::real__Exit(), status);
}

}  // extern "C"
