// thread_extension.h -- in a process where several threads count, each counting thread's own
// copy of the extension figures.
//
// The process block is hit by every request of every thread. With one shared copy, each of a
// request's twenty-odd extension adds is a locked instruction on a line the other threads write
// too. Instead each counting thread takes an entry of a pool mapped once per process and adds
// into it with plain loads and stores, being the entry's only writer; a flush sums the shared
// copy and every entry (extension_flush.h). A request may enter in one thread and leave in
// another, so an entry's levels are signed parts: only their sum is a level.
//
// The pool is reserved without backing store: only the pages a thread touches become resident
// (the process block and its sites share a page; each site's categories fill about one more). A
// thread beyond kThreadExtensions, or a process whose pool could not be mapped, counts into the
// shared copy with atomic adds as before.
//
// Thread-safety: an entry is written by its thread only and read by the flusher with relaxed
// loads; handing out entries is one atomic add. No lock; the mapping happens once, before the
// process's first count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/counting/extension_counting.h"
#include "common/layout/extension.h"

// The shim is preloaded, so its thread-local word can live in the static TLS block (one load);
// the module is loaded later by the server and must not claim static TLS.
#if VOSTREL_MODULE
#define VOSTREL_OWN_EXTENSION_TLS
#else
#define VOSTREL_OWN_EXTENSION_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace vostrel {

inline constexpr int kThreadExtensions = 128;

namespace thread_extension_detail {
extern std::atomic<ExtensionBucket*> pool;  // null until mapped
extern std::atomic<int32_t> claimed;        // entries handed out (may pass the capacity)
extern __thread ExtensionBucket* own VOSTREL_OWN_EXTENSION_TLS;
// Takes the next entry for this thread; null when none is left or there is no pool.
ExtensionBucket* claim();
}  // namespace thread_extension_detail

// Maps the pool, once per process. False when it could not be mapped (counting stays shared).
bool mapThreadExtensions();

// Where this thread counts its extension figures and whether its adds must be atomic: its own
// entry (plain) in a threaded process, else the shared copy (atomic only when threaded).
struct ExtensionTarget {
  ExtensionBucket* bucket;
  bool atomic;
};

inline ExtensionTarget extensionTarget(bool threaded) {
  if (!threaded) return {&workingExtension, false};
  ExtensionBucket* mine = thread_extension_detail::own;
  if (mine == nullptr) mine = thread_extension_detail::claim();
  if (mine == nullptr) return {&workingExtension, true};
  return {mine, false};
}

// The entries in use, for the flusher and the fork handler.
int threadExtensionCount();
ExtensionBucket& threadExtension(int index);

// What the process counted into the word at `offset` bytes of an ExtensionBucket: the shared
// copy's word plus every entry's (counts wrap; a level's parts may be negative).
uint64_t countedWord(std::size_t offset);

// The same for a word of the shared copy, by reference (tests).
inline uint64_t countedWord(const void* sharedWord) {
  return countedWord(static_cast<std::size_t>(static_cast<const char*>(sharedWord) -
                                              reinterpret_cast<const char*>(&workingExtension)));
}
inline int64_t countedLevel(const int64_t& sharedLevel) {
  return static_cast<int64_t>(countedWord(&sharedLevel));
}

}  // namespace vostrel
