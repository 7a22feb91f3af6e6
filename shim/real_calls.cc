// real_calls.cc -- resolving and caching the real functions of the hooks: eagerly in the
// constructor, lazily through stand-ins for calls made before it.
#include "shim/real_calls.h"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>

#include "common/base/adapter_log.h"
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

std::atomic<SymbolLookup> testLookup[kCallCount] = {};

// The initial entry of a call: resolves the real function and calls it, or fails the call as
// the hooks do when it cannot be had. A later call finds the real function in the entry.
template <RealCall which, typename Function>
struct Resolving;

template <RealCall which, typename Result, typename... Arguments>
struct Resolving<which, Result (*)(Arguments...)> {
  static Result call(Arguments... arguments) {
    void* function = realFunction(which);
    if (function == nullptr) {
      errno = ENOSYS;
      if constexpr (std::is_void_v<Result>) {
        return;
      } else {
        return static_cast<Result>(-1);
      }
    }
    return reinterpret_cast<Result (*)(Arguments...)>(function)(arguments...);
  }
};

void storeEntry(RealCall which, void* function) {
  switch (which) {
#define VOSTREL_REAL_STORE(name, result, params, message)                                        \
  case RealCall::k_##name:                                                                       \
    real_detail::entries.name.store(function != nullptr                                          \
                                        ? reinterpret_cast<name##_function>(function)            \
                                        : &Resolving<RealCall::k_##name, name##_function>::call, \
                                    std::memory_order_release);                                  \
    break;
    VOSTREL_REAL_CALLS(VOSTREL_REAL_STORE)
#undef VOSTREL_REAL_STORE
    case RealCall::kCount:
      break;
  }
}

// Any function of this object: its load base tells the shim's own definitions apart.
void marker() {}

bool isOwnFunction(void* function) {
  Dl_info own{};
  Dl_info found{};
  if (dladdr(reinterpret_cast<void*>(&marker), &own) == 0) return false;
  if (dladdr(function, &found) == 0) return false;
  return found.dli_fbase == own.dli_fbase;
}

void publish(int index, void* function) {
  real_detail::resolved[index].store(function, std::memory_order_release);
  storeEntry(static_cast<RealCall>(index), function);
}

// Every pointer at once, before the program's own code runs. dlsym and dladdr reach no hook; a
// name not found here is left to the lazy path, which logs it at its first use (the log writes
// through the hooks, which must not run from a constructor).
__attribute__((constructor)) void resolveEveryRealFunction() {
  ShimScope scope;
  ErrnoKeeper keepErrno;
  for (int index = 0; index < kCallCount; ++index) {
    if (testLookup[index].load(std::memory_order_acquire) != nullptr) continue;
    if (real_detail::resolved[index].load(std::memory_order_acquire) != nullptr) continue;
    void* function = dlsym(RTLD_NEXT, kCalls[index].name);
    if (function != nullptr && !isOwnFunction(function)) publish(index, function);
  }
}

}  // namespace

namespace real_detail {

constinit RealEntries entries = {
#define VOSTREL_REAL_INITIAL(name, result, params, message) \
  {&Resolving<RealCall::k_##name, name##_function>::call},
    VOSTREL_REAL_CALLS(VOSTREL_REAL_INITIAL)
#undef VOSTREL_REAL_INITIAL
};

constinit std::atomic<void*> resolved[kCallCount] = {};

}  // namespace real_detail

void* resolveRealFunction(RealCall which) {
  int index = static_cast<int>(which);
  void* function = real_detail::resolved[index].load(std::memory_order_acquire);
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
  publish(index, function);
  return function;
}

void setSymbolLookupForTests(RealCall which, SymbolLookup lookup) {
  int index = static_cast<int>(which);
  testLookup[index].store(lookup, std::memory_order_release);
  publish(index, nullptr);
}

}  // namespace vostrel
