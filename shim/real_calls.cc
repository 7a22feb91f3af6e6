// real_calls.cc -- resolving and caching the real functions of the hooks.
#include "shim/real_calls.h"

#include <dlfcn.h>

#include <atomic>

#include "common/segment/adapter_log.h"
#include "shim/reentry_guard.h"

namespace vostrel {
namespace {

struct CallEntry {
  const char* name;
  const char* failureMessage;
};

constexpr CallEntry kCalls[] = {
#define VOSTREL_REAL_ENTRY(name, result, params, message) {#name, message},
    VOSTREL_REAL_CALLS(VOSTREL_REAL_ENTRY)
#undef VOSTREL_REAL_ENTRY
};
constexpr int kCallCount = static_cast<int>(RealCall::kCount);
static_assert(sizeof kCalls / sizeof kCalls[0] == kCallCount);

std::atomic<void*> cache[kCallCount] = {};
std::atomic<SymbolLookup> testLookup[kCallCount] = {};

// Any function of this object: its load base tells the shim's own definitions apart.
void marker() {}

bool isOwnFunction(void* function) {
  Dl_info own{};
  Dl_info found{};
  if (dladdr(reinterpret_cast<void*>(&marker), &own) == 0) return false;
  if (dladdr(function, &found) == 0) return false;
  return found.dli_fbase == own.dli_fbase;
}

}  // namespace

void* realFunction(RealCall which) {
  int index = static_cast<int>(which);
  void* function = cache[index].load(std::memory_order_acquire);
  if (function != nullptr) return function;

  ShimScope scope;
  ErrnoKeeper keepErrno;
  SymbolLookup lookup = testLookup[index].load(std::memory_order_acquire);
  if (lookup == nullptr) {
    function = dlsym(RTLD_NEXT, kCalls[index].name);
    if (function != nullptr && isOwnFunction(function)) function = nullptr;
  } else {
    // A stand-in may live in the shim's own object (tests, benchmarks); the hook itself may not.
    function = lookup(kCalls[index].name);
    if (function == dlsym(RTLD_DEFAULT, kCalls[index].name)) function = nullptr;
  }
  if (function == nullptr) {
    // A failure inside the log's own writes is not logged again (the scope sends them through).
    if (kCalls[index].failureMessage != nullptr && shimDepth == 1) {
      printErrorMsg(kCalls[index].failureMessage);
    }
    return nullptr;
  }
  cache[index].store(function, std::memory_order_release);
  return function;
}

void setSymbolLookupForTests(RealCall which, SymbolLookup lookup) {
  int index = static_cast<int>(which);
  testLookup[index].store(lookup, std::memory_order_release);
  cache[index].store(nullptr, std::memory_order_release);
}

}  // namespace vostrel
