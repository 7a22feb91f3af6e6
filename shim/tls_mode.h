// tls_mode.h -- whether this process meters the plaintext of its SSL connections through the
// TLS library (VOSTREL_TLS=plaintext, the default) or counts them in bytes only
// (VOSTREL_TLS=bytes, the behaviour of a meter that sees only sockets), and the file that tells
// the agent which.
//
// The mode is read once at start-up (the listening process; forked workers inherit it) and is
// one atomic word afterwards. The companion file "<descriptor file>.tls" holds
// "Shmid=<id>\nTls=<mode>\n"; the descriptor file itself keeps its fixed lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vostrel {

namespace tls_detail {
extern std::atomic<bool> bytesOnly;  // false: plaintext (default); true: bytes
}  // namespace tls_detail

inline bool tlsPlaintextMode() { return !tls_detail::bytesOnly.load(std::memory_order_relaxed); }

// "plaintext" or "bytes".
const char* tlsModeName();

// Takes VOSTREL_TLS from the environment ("plaintext", "bytes"; anything else is logged and
// means plaintext). With SSL endpoints and plaintext on, logs once whether a TLS library the
// hooks can see is loaded: one linked in statically, or another library, leaves its
// connections in bytes only. Start-up only (reads the environment and the loaded objects).
void startTlsMode(bool sslEndpoints);

// Writes the companion file of `descriptorPath` (mode and ownership of the descriptor file).
// Failures are logged; measurement is not affected.
void writeTlsModeFile(const char* descriptorPath, int32_t shmid);

}  // namespace vostrel
