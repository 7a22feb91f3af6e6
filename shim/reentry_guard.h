// reentry_guard.h -- a per-thread mark that sends calls made from inside the shim's own work
// straight to the real functions.
//
// The mark is a __thread word with the initial-exec TLS model: reading it is one
// thread-pointer-relative load and never allocates (a preloaded library's TLS lives in the
// static block). Thread-safe by construction: each thread sees only its own mark.
#pragma once

#include "common/base/errno_keeper.h"

namespace vostrel {

// __thread, not thread_local: no dynamic-initialisation wrapper, so an access is one load.
extern __thread int shimDepth __attribute__((tls_model("initial-exec")));

// True while this thread runs the shim's own bookkeeping (log, start-up, flush, ...).
inline bool insideShim() { return shimDepth != 0; }

// Marks the current thread as inside the shim for the scope's life.
class ShimScope {
 public:
  ShimScope() { ++shimDepth; }
  ~ShimScope() { --shimDepth; }
  ShimScope(const ShimScope&) = delete;
  ShimScope& operator=(const ShimScope&) = delete;
};

}  // namespace vostrel
