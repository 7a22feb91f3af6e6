// listen_sockets.cc -- recording, checking and dropping the measured listen sockets.
#include "shim/listen_sockets.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/endpoints.h"
#include "shim/shim_locks.h"

namespace vostrel {
namespace {

constexpr int32_t kNoSocket = -1;  // a dropped entry, free for the next append

// Device and inode of the socket behind a descriptor; {0, 0} when it is not a socket.
struct SocketIdentity {
  uint64_t device;
  uint64_t inode;
};

SocketIdentity identityOf(int s) {
  struct stat status {};
  if (fstat(s, &status) != 0 || !S_ISSOCK(status.st_mode)) return SocketIdentity{0, 0};
  return SocketIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// One of the two lists: its numbers and count (common/endpoints.h) and the identities beside.
struct ListenList {
  int32_t* numbers;
  std::atomic<int32_t>* count;
  std::atomic<uint64_t>* devices;
  std::atomic<uint64_t>* inodes;
};

std::atomic<uint64_t> identityWords[2][2][kMaxEndpoints] = {};

ListenList listOf(int kind) {
  int which = kind == kSslListenSocket ? 0 : 1;
  return ListenList{kind == kSslListenSocket ? sslHttpListenSocket : httpListenSocket,
                    kind == kSslListenSocket ? &numSSLHttpListenSocket : &numHttpListenSocket,
                    identityWords[which][0], identityWords[which][1]};
}

int32_t entriesOf(const ListenList& list) {
  return std::clamp(list.count->load(std::memory_order_acquire), int32_t{0},
                    int32_t{kMaxEndpoints});
}

int32_t numberAt(const ListenList& list, int32_t i) {
  return __atomic_load_n(&list.numbers[i], __ATOMIC_ACQUIRE);
}

int32_t indexOf(const ListenList& list, int s) {
  int32_t n = entriesOf(list);
  for (int32_t i = 0; i < n; ++i) {
    if (numberAt(list, i) == s) return i;
  }
  return -1;
}

// Drops entry i if it still holds s (a concurrent append may have reused it).
void dropEntry(const ListenList& list, int32_t i, int32_t s) {
  __atomic_compare_exchange_n(&list.numbers[i], &s, kNoSocket, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_RELAXED);
}

void setIdentity(const ListenList& list, int32_t i, SocketIdentity identity) {
  list.devices[i].store(identity.device, std::memory_order_relaxed);
  list.inodes[i].store(identity.inode, std::memory_order_relaxed);
}

bool sameIdentity(const ListenList& list, int32_t i, SocketIdentity identity) {
  return identity.inode != 0 &&
         list.devices[i].load(std::memory_order_relaxed) == identity.device &&
         list.inodes[i].load(std::memory_order_relaxed) == identity.inode;
}

// Kind of s when it is listed and still the socket recorded; a stale entry is dropped. The
// socket's identity is read once, at the first list that holds s.
int checkedKind(int kind, int s, SocketIdentity* identity, bool* identityRead) {
  ListenList list = listOf(kind);
  int32_t i = indexOf(list, s);
  if (i < 0) return -1;
  if (!*identityRead) {
    *identity = identityOf(s);
    *identityRead = true;
  }
  if (sameIdentity(list, i, *identity)) return kind;
  dropEntry(list, i, s);
  return -1;
}

}  // namespace

void appendListenSocket(int kind, int s, bool holdingMt) {
  if (s < 0) return;
  SocketIdentity identity = identityOf(s);
  ListenList list = listOf(kind);
  ListenList other = listOf(kind == kSslListenSocket ? kHttpListenSocket : kSslListenSocket);
  if (!holdingMt) pthread_mutex_lock(&mt);
  if (int32_t i = indexOf(other, s); i >= 0) dropEntry(other, i, s);
  int32_t n = list.count->load(std::memory_order_relaxed);
  // A server may call listen again on the same socket (nginx does, to change the backlog).
  int32_t at = indexOf(list, s);
  if (at >= 0) {
    setIdentity(list, at, identity);
  } else if (n >= 0 && n <= kMaxEndpoints) {
    int32_t free = indexOf(list, kNoSocket);
    if (free >= 0) {
      setIdentity(list, free, identity);
      int32_t expected = kNoSocket;
      __atomic_compare_exchange_n(&list.numbers[free], &expected, s, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_RELAXED);
    } else if (n < kMaxEndpoints) {
      setIdentity(list, n, identity);
      __atomic_store_n(&list.numbers[n], s, __ATOMIC_RELEASE);
      list.count->store(n + 1, std::memory_order_release);
    }
  }
  if (!holdingMt) pthread_mutex_unlock(&mt);
}

int listenSocketKind(int s) {
  if (s < 0) return -1;
  bool identityRead = false;
  SocketIdentity identity{0, 0};
  int kind = checkedKind(kSslListenSocket, s, &identity, &identityRead);
  if (kind != -1) return kind;
  return checkedKind(kHttpListenSocket, s, &identity, &identityRead);
}

void forgetListenSocket(int s) {
  if (s >= 0) forgetListenSockets(static_cast<unsigned>(s), static_cast<unsigned>(s));
}

void forgetListenSockets(unsigned first, unsigned last) {
  for (int kind : {kSslListenSocket, kHttpListenSocket}) {
    ListenList list = listOf(kind);
    int32_t n = entriesOf(list);
    for (int32_t i = 0; i < n; ++i) {
      int32_t s = numberAt(list, i);
      if (s >= 0 && static_cast<unsigned>(s) >= first && static_cast<unsigned>(s) <= last) {
        dropEntry(list, i, s);
      }
    }
  }
}

}  // namespace vostrel
