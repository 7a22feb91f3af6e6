// real_calls.h -- the real libc functions behind the shim's hooks, in one declarative table.
//
// Each entry names the call, its signature and the adapter-log line written when it cannot be
// found (null: nothing is written). The pointers are resolved once, eagerly, by the shim's
// constructor with dlsym(RTLD_NEXT, "X"); a call made before it ran (another library's
// constructor) resolves its pointer on first use instead. A lookup that yields null or a
// function of the shim itself is refused (the hook then fails the call with -1).
//
// Two views of each pointer, both hidden and read inline with one load:
// - realEntry_X(): what a hook's untracked path jumps to. Never null: until the real function is
//   known it is a stand-in that resolves it, calls it, or fails the call (-1, ENOSYS) when it
//   cannot be had. The hook then needs no test of the pointer.
// - real_X(): the real function, resolved when needed; null when it cannot be had.
// Safe from any thread, before any constructor has run; concurrent first calls store the same
// value. Never allocates after the first lookup of a name.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

namespace vostrel {

// X(name, result, parameter list, message when the lookup fails)
#define VOSTREL_REAL_CALLS(X)                                                                   \
  X(listen, int, (int, int), "LISTEN  system call  FAILED ... oops !!")                         \
  X(accept, int, (int, sockaddr*, socklen_t*), "ACCEPT system call  FAILED ... oops !!")        \
  X(accept4, int, (int, sockaddr*, socklen_t*, int), "ACCEPT system call  FAILED ... oops !!")  \
  X(read, ssize_t, (int, void*, size_t), "READ  system call  FAILED ... oops !!")               \
  X(__read_chk, ssize_t, (int, void*, size_t, size_t), "READ  system call  FAILED ... oops !!") \
  X(recv, ssize_t, (int, void*, size_t, int), nullptr)                                          \
  X(__recv_chk, ssize_t, (int, void*, size_t, size_t, int), nullptr)                            \
  X(recvfrom, ssize_t, (int, void*, size_t, int, sockaddr*, socklen_t*), nullptr)               \
  X(readv, ssize_t, (int, const iovec*, int), "READV  system call  FAILED ... oops !!")         \
  X(write, ssize_t, (int, const void*, size_t), "WRITE  system call  FAILED ... oops !!")       \
  X(send, ssize_t, (int, const void*, size_t, int), "SEND  system call  FAILED ... oops !!")    \
  X(writev, ssize_t, (int, const iovec*, int), "WRITEV  system call  FAILED ... oops !!")       \
  X(sendfile, ssize_t, (int, int, off_t*, size_t), "SENDFILE  system call  FAILED ... oops !!") \
  X(sendfile64, ssize_t, (int, int, off64_t*, size_t),                                          \
    "SENDFILE  system call  FAILED ... oops !!")                                                \
  X(close, int, (int), nullptr)                                                                 \
  X(dup2, int, (int, int), nullptr)                                                             \
  X(dup3, int, (int, int, int), nullptr)                                                        \
  X(close_range, int, (unsigned, unsigned, int), nullptr)                                       \
  X(closefrom, void, (int), nullptr)                                                            \
  X(_exit, void, (int), nullptr)                                                                \
  X(_Exit, void, (int), nullptr)                                                                \
  X(execve, int, (const char*, char* const*, char* const*), nullptr)                            \
  X(execv, int, (const char*, char* const*), nullptr)                                           \
  X(fork, pid_t, (), nullptr)

enum class RealCall {
#define VOSTREL_REAL_ENUM(name, result, params, message) k_##name,
  VOSTREL_REAL_CALLS(VOSTREL_REAL_ENUM)
#undef VOSTREL_REAL_ENUM
      kCount
};

// Resolves `which` (the lazy path: the first use before the constructor ran, or after a test
// changed the lookup); the real function, or null (logged) when it cannot be had.
void* resolveRealFunction(RealCall which);

// `result` is a type and `params` a parameter list: neither can be parenthesised.
#define VOSTREL_REAL_TYPE(name, result, params, message) \
  using name##_function = result(*) params; /* NOLINT(bugprone-macro-parentheses) */
VOSTREL_REAL_CALLS(VOSTREL_REAL_TYPE)
#undef VOSTREL_REAL_TYPE

namespace real_detail {

// One typed word per call, so that the stand-ins can be their constant initial values (no
// static constructor, valid before any code of the shim ran).
struct RealEntries {
// (`name` is the member declared, which cannot be parenthesised.)
#define VOSTREL_REAL_MEMBER(name, result, params, message) \
  std::atomic<name##_function> name; /* NOLINT(bugprone-macro-parentheses) */
  VOSTREL_REAL_CALLS(VOSTREL_REAL_MEMBER)
#undef VOSTREL_REAL_MEMBER
};

// What the untracked paths call: the real function, or its resolving stand-in.
extern RealEntries entries;
// The real function once resolved, null before.
extern std::atomic<void*> resolved[static_cast<int>(RealCall::kCount)];

}  // namespace real_detail

// The cached pointer of `which`, resolving it when needed; null when it cannot be had.
inline void* realFunction(RealCall which) {
  void* function = real_detail::resolved[static_cast<int>(which)].load(std::memory_order_acquire);
  return function != nullptr ? function : resolveRealFunction(which);
}

#define VOSTREL_REAL_ACCESSOR(name, result, params, message)                    \
  inline name##_function real_##name() {                                        \
    return reinterpret_cast<name##_function>(realFunction(RealCall::k_##name)); \
  }                                                                             \
  inline name##_function realEntry_##name() {                                   \
    return real_detail::entries.name.load(std::memory_order_acquire);           \
  }
VOSTREL_REAL_CALLS(VOSTREL_REAL_ACCESSOR)
#undef VOSTREL_REAL_ACCESSOR

// The lines every hook (or its measured path) begins with, for the entry `name` of the table:
// `real` becomes the real function; when it cannot be had, the hook fails the call as a system
// without it would (-1, ENOSYS; the lookup has logged why). Adds nothing to the lookup but the
// test. The read- and write-side hooks jump straight to realEntry_X() when mayBeMeasured(d) is
// false (descriptor_table.h); otherwise they count, after the real call, only when
// isCountedCall(d) (request_capture.h).
// (`real` is the name declared, which cannot be parenthesised.)
#define VOSTREL_REAL_OR_FAIL(real, name)                                               \
  const auto real = ::vostrel::real_##name(); /* NOLINT(bugprone-macro-parentheses) */ \
  if ((real) == nullptr) {                                                             \
    errno = ENOSYS;                                                                    \
    return -1;                                                                         \
  }

// Forgets the cached pointer of `which` (both views) and resolves the next lookup with `lookup`
// in place of dlsym (null: dlsym again); the hook itself is still refused. Tests and benchmarks
// only.
using SymbolLookup = void* (*)(const char* name);
void setSymbolLookupForTests(RealCall which, SymbolLookup lookup);

}  // namespace vostrel
