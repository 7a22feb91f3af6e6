// real_calls.h -- the real libc functions behind the shim's hooks, in one declarative table.
//
// Each entry names the call, its signature and the adapter-log line written when it cannot be
// found (null: nothing is written). realX() answers the cached pointer, resolving it on first
// use with dlsym(RTLD_NEXT, "X"); a lookup that yields null or a function of the shim itself is
// refused and answers null (the hook then fails the call with -1). Pointers are cached in one
// atomic word each; concurrent first calls store the same value. Safe from any thread, before
// any constructor has run; never allocates after the first lookup of a name.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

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
  X(_Exit, void, (int), nullptr)

enum class RealCall {
#define VOSTREL_REAL_ENUM(name, result, params, message) k_##name,
  VOSTREL_REAL_CALLS(VOSTREL_REAL_ENUM)
#undef VOSTREL_REAL_ENUM
      kCount
};

// The cached pointer of `which`, resolving it when needed; null when it cannot be had.
void* realFunction(RealCall which);

// `result` is a type and `params` a parameter list: neither can be parenthesised.
#define VOSTREL_REAL_ACCESSOR(name, result, params, message)                         \
  using name##_function = result(*) params; /* NOLINT(bugprone-macro-parentheses) */ \
  inline name##_function real_##name() {                                             \
    return reinterpret_cast<name##_function>(realFunction(RealCall::k_##name));      \
  }
VOSTREL_REAL_CALLS(VOSTREL_REAL_ACCESSOR)
#undef VOSTREL_REAL_ACCESSOR

// The lines every hook begins with, for the entry `name` of the table: `real` becomes the real
// function; when it cannot be had, the hook fails the call as a system without it would (-1,
// ENOSYS; the lookup has logged why). Adds nothing to the lookup but the test. After the real
// call the read- and write-side hooks count only when isCountedCall(d) (request_capture.h).
// (`real` is the name declared, which cannot be parenthesised.)
#define VOSTREL_REAL_OR_FAIL(real, name)                                               \
  const auto real = ::vostrel::real_##name(); /* NOLINT(bugprone-macro-parentheses) */ \
  if ((real) == nullptr) {                                                             \
    errno = ENOSYS;                                                                    \
    return -1;                                                                         \
  }

// Forgets the cached pointer of `which` and resolves the next lookup with `lookup` in place of
// dlsym (null: dlsym again); the hook itself is still refused. Tests and benchmarks only.
using SymbolLookup = void* (*)(const char* name);
void setSymbolLookupForTests(RealCall which, SymbolLookup lookup);

}  // namespace vostrel
