// tls_calls.cc -- resolving and caching the real TLS library functions, without ever loading
// the library.
#include "shim/tls_calls.h"

#include <dlfcn.h>

#include <atomic>

#include "common/base/adapter_log.h"
#include "shim/reentry_guard.h"

namespace vostrel {
namespace {

constexpr const char* kNames[] = {
#define VOSTREL_TLS_NAME(name, result, params, hooked) #name,
    VOSTREL_TLS_CALLS(VOSTREL_TLS_NAME)
#undef VOSTREL_TLS_NAME
};
constexpr int kCallCount = static_cast<int>(TlsCall::kCount);
static_assert(sizeof kNames / sizeof kNames[0] == kCallCount);

// The sonames tried when the global scope does not have the function.
constexpr const char* kLibraries[] = {"libssl.so.3", "libssl.so"};

std::atomic<void*> cache[kCallCount] = {};
std::atomic<TlsLookup> testLookup[kCallCount] = {};

void tlsMarker() {}

bool isOwnFunction(void* function) {
  Dl_info own{};
  Dl_info found{};
  if (dladdr(reinterpret_cast<void*>(&tlsMarker), &own) == 0) return false;
  if (dladdr(function, &found) == 0) return false;
  return found.dli_fbase == own.dli_fbase;
}

// A library that is already loaded (RTLD_NOLOAD never loads one) and has the function.
void* fromLoadedLibrary(const char* name) {
  for (const char* library : kLibraries) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    void* function = dlsym(handle, name);
    dlclose(handle);
    if (function != nullptr && !isOwnFunction(function)) return function;
  }
  return nullptr;
}

// Keeps the object that defines `function` mapped for the life of the process.
void pin(void* function) {
  Dl_info found{};
  if (dladdr(function, &found) == 0 || found.dli_fname == nullptr) return;
  void* handle = dlopen(found.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle != nullptr) dlclose(handle);
}

}  // namespace

void* realTlsFunction(TlsCall which) {
  int index = static_cast<int>(which);
  void* function = cache[index].load(std::memory_order_acquire);
  if (function != nullptr) return function;

  ShimScope scope;
  ErrnoKeeper keepErrno;
  TlsLookup lookup = testLookup[index].load(std::memory_order_acquire);
  if (lookup != nullptr) {
    function = lookup(kNames[index]);
    if (function == dlsym(RTLD_DEFAULT, kNames[index])) function = nullptr;
  } else {
    function = dlsym(RTLD_NEXT, kNames[index]);
    if (function != nullptr && isOwnFunction(function)) function = nullptr;
    if (function == nullptr) function = fromLoadedLibrary(kNames[index]);
  }
  if (function == nullptr) {
    if (shimDepth == 1) logMessage("%s: no TLS library defines it", kNames[index]);
    return nullptr;
  }
  if (lookup == nullptr) pin(function);
  cache[index].store(function, std::memory_order_release);
  return function;
}

void setTlsLookupForTests(TlsCall which, TlsLookup lookup) {
  int index = static_cast<int>(which);
  testLookup[index].store(lookup, std::memory_order_release);
  cache[index].store(nullptr, std::memory_order_release);
}

}  // namespace vostrel
