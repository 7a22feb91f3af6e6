// plain_counting_registration.cc -- registers the process for the expedited barriers of plain
// counting while it has one thread: later, with a server's threads up, registering would wait
// out an RCU grace period inside a hook. Forked workers inherit the registration.
#include "common/counting/plain_counting.h"

namespace vostrel {
namespace {

// A system call and nothing else: no hooked function runs from here.
__attribute__((constructor)) void registerBeforeAnyThread() { registerPlainCounting(); }

}  // namespace
}  // namespace vostrel
