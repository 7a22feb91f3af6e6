// listen_sockets.cc -- appending to and searching the measured listen-socket lists.
#include "shim/listen_sockets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/endpoints.h"
#include "shim/shim_locks.h"

namespace vostrel {
namespace {

bool listed(const int32_t* list, const std::atomic<int32_t>& count, int s) {
  int32_t n = std::min(count.load(std::memory_order_acquire), int32_t{kMaxEndpoints});
  for (int32_t i = 0; i < n; ++i) {
    if (__atomic_load_n(&list[i], __ATOMIC_RELAXED) == s) return true;
  }
  return false;
}

}  // namespace

void appendListenSocket(int kind, int s, bool holdingMt) {
  int32_t* list = kind == kSslListenSocket ? sslHttpListenSocket : httpListenSocket;
  std::atomic<int32_t>& count =
      kind == kSslListenSocket ? numSSLHttpListenSocket : numHttpListenSocket;
  if (!holdingMt) pthread_mutex_lock(&mt);
  int32_t n = count.load(std::memory_order_relaxed);
  // A server may call listen again on the same socket (nginx does, to change the backlog).
  if (n >= 0 && n < kMaxEndpoints && !listed(list, count, s)) {
    __atomic_store_n(&list[n], s, __ATOMIC_RELAXED);
    count.store(n + 1, std::memory_order_release);
  }
  if (!holdingMt) pthread_mutex_unlock(&mt);
}

int listenSocketKind(int s) {
  if (listed(sslHttpListenSocket, numSSLHttpListenSocket, s)) return kSslListenSocket;
  if (listed(httpListenSocket, numHttpListenSocket, s)) return kHttpListenSocket;
  return -1;
}

}  // namespace vostrel
