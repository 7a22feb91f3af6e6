// tls_hooks.h -- the shim's TLS library hooks as C functions with the library's names
// (shim_tls.cc; their entries in tls_calls.h), for the shim's own tree to call directly
// (benchmarks).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "shim/tls_calls.h"

extern "C" {
int SSL_read(vostrel::TlsSession* session, void* buffer, int count);
int SSL_read_ex(vostrel::TlsSession* session, void* buffer, size_t count, size_t* received);
int SSL_peek(vostrel::TlsSession* session, void* buffer, int count);
int SSL_peek_ex(vostrel::TlsSession* session, void* buffer, size_t count, size_t* received);
int SSL_write(vostrel::TlsSession* session, const void* buffer, int count);
int SSL_write_ex(vostrel::TlsSession* session, const void* buffer, size_t count, size_t* written);
ssize_t SSL_sendfile(vostrel::TlsSession* session, int file, off_t offset, size_t size, int flags);
int SSL_accept(vostrel::TlsSession* session);
int SSL_do_handshake(vostrel::TlsSession* session);
void SSL_free(vostrel::TlsSession* session);
}
