// reentry_guard.cc -- storage of the per-thread re-entrancy mark.
#include "shim/reentry_guard.h"

namespace vostrel {

__thread int shimDepth __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace vostrel
