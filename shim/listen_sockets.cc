// listen_sockets.cc -- recording, looking up and dropping the measured listen sockets.
#include "shim/listen_sockets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/discovery/endpoints.h"
#include "shim/shim_locks.h"

namespace vostrel {
namespace {

constexpr int32_t kNoSocket = -1;  // a dropped entry, free for the next append

// One of the two lists: its numbers and count (common/discovery/endpoints.h) and the stamps beside
// them.
struct ListenList {
  int32_t* numbers;
  std::atomic<int32_t>* count;
  std::atomic<uint32_t>* stamps;
};

std::atomic<uint32_t> entryStamps[2][kMaxEndpoints] = {};
std::atomic<uint32_t> lastStamp{0};
// The highest number ever listed (-1: none). Servers open their listen sockets first, so the
// close of a connection or of a file the server serves (a higher number) is known at once to
// end no listen socket.
std::atomic<int32_t> highestListed{-1};

ListenList listOf(SocketKind kind) {
  bool ssl = kind == SocketKind::kSsl;
  ListenSocketList& sockets = ssl ? sslListenSockets() : httpListenSockets();
  return ListenList{sockets.sockets, &sockets.count, entryStamps[ssl ? 0 : 1]};
}

int32_t entriesOf(const ListenList& list) {
  return std::clamp(list.count->load(std::memory_order_acquire), int32_t{0},
                    int32_t{kMaxEndpoints});
}

int32_t indexOf(const ListenList& list, int32_t s) {
  int32_t n = entriesOf(list);
  for (int32_t i = 0; i < n; ++i) {
    if (__atomic_load_n(&list.numbers[i], __ATOMIC_ACQUIRE) == s) return i;
  }
  return -1;
}

// Drops entry i if it still holds s (a concurrent append may have reused it).
void dropEntry(const ListenList& list, int32_t i, int32_t s) {
  __atomic_compare_exchange_n(&list.numbers[i], &s, kNoSocket, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_RELAXED);
}

// Never 0, which stands for "not listed". Called under mt.
uint32_t newStamp() {
  uint32_t stamp = lastStamp.load(std::memory_order_relaxed) + 1;
  if (stamp == 0) stamp = 1;
  lastStamp.store(stamp, std::memory_order_relaxed);
  return stamp;
}

// Publishes s at entry i: the stamp first, so that a reader who sees s sees its stamp.
void publish(const ListenList& list, int32_t i, int32_t s) {
  if (s > highestListed.load(std::memory_order_relaxed)) {
    highestListed.store(s, std::memory_order_relaxed);
  }
  list.stamps[i].store(newStamp(), std::memory_order_relaxed);
  __atomic_store_n(&list.numbers[i], s, __ATOMIC_RELEASE);
}

}  // namespace

void appendListenSocket(SocketKind kind, int s, bool holdingMt) {
  if (s < 0) return;
  ListenList list = listOf(kind);
  ListenList other = listOf(kind == SocketKind::kSsl ? SocketKind::kPlainHttp : SocketKind::kSsl);
  if (!holdingMt) pthread_mutex_lock(&mt);
  if (int32_t i = indexOf(other, s); i >= 0) dropEntry(other, i, s);
  if (indexOf(list, s) < 0) {
    int32_t n = list.count->load(std::memory_order_relaxed);
    if (int32_t free = indexOf(list, kNoSocket); free >= 0) {
      publish(list, free, s);
    } else if (n >= 0 && n < kMaxEndpoints) {
      publish(list, n, s);
      list.count->store(n + 1, std::memory_order_release);
    }
  }
  if (!holdingMt) pthread_mutex_unlock(&mt);
}

uint32_t listenSocketStamp(int s) {
  if (s < 0) return 0;
  for (SocketKind kind : {SocketKind::kSsl, SocketKind::kPlainHttp}) {
    ListenList list = listOf(kind);
    if (int32_t i = indexOf(list, s); i >= 0) return list.stamps[i].load(std::memory_order_relaxed);
  }
  return 0;
}

SocketKind listenSocketKind(int s, uint32_t stamp) {
  if (s < 0 || stamp == 0) return SocketKind::kNotMeasured;
  for (SocketKind kind : {SocketKind::kSsl, SocketKind::kPlainHttp}) {
    ListenList list = listOf(kind);
    int32_t i = indexOf(list, s);
    if (i >= 0 && list.stamps[i].load(std::memory_order_relaxed) == stamp) return kind;
  }
  return SocketKind::kNotMeasured;
}

void forgetListenSocket(int s) {
  if (s >= 0) forgetListenSockets(static_cast<unsigned>(s), static_cast<unsigned>(s));
}

void forgetListenSockets(unsigned first, unsigned last) {
  if (static_cast<int64_t>(first) > highestListed.load(std::memory_order_relaxed)) return;
  for (SocketKind kind : {SocketKind::kSsl, SocketKind::kPlainHttp}) {
    ListenList list = listOf(kind);
    int32_t n = entriesOf(list);
    for (int32_t i = 0; i < n; ++i) {
      int32_t s = __atomic_load_n(&list.numbers[i], __ATOMIC_ACQUIRE);
      if (s >= 0 && static_cast<unsigned>(s) >= first && static_cast<unsigned>(s) <= last) {
        dropEntry(list, i, s);
      }
    }
  }
}

}  // namespace vostrel
