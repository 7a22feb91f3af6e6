// tls_calls.h -- the real TLS library functions behind the shim's TLS hooks, and the few
// getters the hooks use, in one declarative table.
//
// The library's types stay opaque: an SSL session is a TlsSession*, never dereferenced. No
// header of the library is included and the shim is not linked against it, so a server that
// does not load it never has it loaded because of us. realTls_X() answers the cached pointer,
// resolving it on first use: dlsym(RTLD_NEXT, "X"), else (a library a module loaded with
// RTLD_LOCAL is not in the global scope) from libssl when it is already loaded, never loading
// it. The library that defines a resolved function is pinned (RTLD_NODELETE): a server that
// unloads and reloads its TLS module (Apache's graceful restart) cannot leave a cached pointer
// dangling. A function of the shim itself is refused. Safe from any thread; only ever called
// from a hook that the library's own callers reached, so the library is loaded by then.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vostrel {

struct TlsSession;  // the library's SSL
struct TlsBio;      // the library's BIO

// X(name, result, parameter list, 1 when the shim defines a hook of that name, 0 for a getter)
#define VOSTREL_TLS_CALLS(X)                                           \
  X(SSL_read, int, (TlsSession*, void*, int), 1)                       \
  X(SSL_read_ex, int, (TlsSession*, void*, size_t, size_t*), 1)        \
  X(SSL_peek, int, (TlsSession*, void*, int), 1)                       \
  X(SSL_peek_ex, int, (TlsSession*, void*, size_t, size_t*), 1)        \
  X(SSL_write, int, (TlsSession*, const void*, int), 1)                \
  X(SSL_write_ex, int, (TlsSession*, const void*, size_t, size_t*), 1) \
  X(SSL_sendfile, ssize_t, (TlsSession*, int, off_t, size_t, int), 1)  \
  X(SSL_accept, int, (TlsSession*), 1)                                 \
  X(SSL_do_handshake, int, (TlsSession*), 1)                           \
  X(SSL_free, void, (TlsSession*), 1)                                  \
  X(SSL_get_rbio, TlsBio*, (const TlsSession*), 0)                     \
  X(SSL_get_fd, int, (const TlsSession*), 0)                           \
  X(SSL_get0_alpn_selected, void, (const TlsSession*, const unsigned char**, unsigned*), 0)

enum class TlsCall {
#define VOSTREL_TLS_ENUM(name, result, params, hooked) k_##name,
  VOSTREL_TLS_CALLS(VOSTREL_TLS_ENUM)
#undef VOSTREL_TLS_ENUM
      kCount
};

// The cached pointer of `which`, resolving it when needed; null when it cannot be had.
void* realTlsFunction(TlsCall which);

#define VOSTREL_TLS_ACCESSOR(name, result, params, hooked)                           \
  using name##_function = result(*) params; /* NOLINT(bugprone-macro-parentheses) */ \
  inline name##_function realTls_##name() {                                          \
    return reinterpret_cast<name##_function>(realTlsFunction(TlsCall::k_##name));    \
  }
VOSTREL_TLS_CALLS(VOSTREL_TLS_ACCESSOR)
#undef VOSTREL_TLS_ACCESSOR

// Forgets the cached pointer of `which` and resolves the next lookup with `lookup` (null: as
// above); the hook itself is still refused. Benchmarks only, where no TLS library is loaded.
using TlsLookup = void* (*)(const char* name);
void setTlsLookupForTests(TlsCall which, TlsLookup lookup);

}  // namespace vostrel
