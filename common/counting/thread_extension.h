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
// The pool is reserved without backing store and laid out block by block: block b of every
// thread lies side by side, each thread's in whole cache lines of its own (kThreadBlockStride), so
// the threads of a worker that serve one site and category share a handful of backed pages
// instead of each backing pages of its own. A thread beyond kThreadExtensions, or a process whose
// pool could not be mapped, counts into the shared copy with atomic adds as before.
//
// Thread-safety: a thread's blocks are written by that thread only and read by the flusher with
// relaxed loads; handing out entries is one atomic add. No lock; the mapping happens once, before
// the process's first count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/base/variant.h"
#include "common/counting/extension_counting.h"
#include "common/counting/plain_counting.h"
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

// The blocks of an ExtensionBucket by number: the process, each site, each site's category.
inline constexpr int kExtensionBlocks = sizeof(ExtensionBucket) / sizeof(ExtensionBlock);
inline constexpr int kProcessBlock = 0;
constexpr int siteBlock(int site) { return 1 + site; }
constexpr int categoryBlock(int site, int category) {
  return 1 + kMaxSites + site * kMaxCategories + category;
}
static_assert(sizeof(ExtensionBucket) % sizeof(ExtensionBlock) == 0);
static_assert(categoryBlock(kMaxSites - 1, kMaxCategories - 1) == kExtensionBlocks - 1);

// One thread's block in the pool: whole cache lines, so that no two threads write one line.
inline constexpr std::size_t kThreadBlockStride = 256;
static_assert(sizeof(ExtensionBlock) <= kThreadBlockStride);
inline constexpr std::size_t kThreadPoolBytes =
    kThreadBlockStride * kThreadExtensions * static_cast<std::size_t>(kExtensionBlocks);

namespace thread_extension_detail {
extern std::atomic<char*> pool;                       // null until mapped
extern std::atomic<int32_t> claimed;                  // entries handed out (may pass the capacity)
extern __thread char* own VOSTREL_OWN_EXTENSION_TLS;  // this thread's block 0, or null
// Takes the next entry for this thread; null when none is left or there is no pool.
char* claim();
}  // namespace thread_extension_detail

// Maps the pool, once per process. False when it could not be mapped (counting stays shared).
bool mapThreadExtensions();

// Where this thread counts its extension figures: block b is at base + b * stride; atomic says
// whether its adds must be locked (the shared copy, when several threads count into it).
struct ExtensionTarget {
  char* base;
  std::size_t stride;
  bool atomic;
};

inline ExtensionTarget sharedExtensionTarget(bool atomic) {
  return {reinterpret_cast<char*>(&workingExtension), sizeof(ExtensionBlock), atomic};
}

// The thread's own copy in a threaded process (plain adds), else the shared copy: with plain adds
// where one thread counts (the module; the shim's serving thread inside a plain section), locked
// ones otherwise (a second counting thread in a one-slot worker).
inline ExtensionTarget extensionTarget(bool threaded) {
  if (!threaded) return sharedExtensionTarget(!kModule && !plainCountingNow);
  char* mine = thread_extension_detail::own;
  if (mine == nullptr) mine = thread_extension_detail::claim();
  if (mine == nullptr) return sharedExtensionTarget(true);
  return {mine, kThreadBlockStride * kThreadExtensions, false};
}

inline ExtensionBlock& targetBlock(const ExtensionTarget& target, int block) {
  return *reinterpret_cast<ExtensionBlock*>(target.base +
                                            static_cast<std::size_t>(block) * target.stride);
}

// The entries in use, and block `block` of entry `entry` (the flusher, the fork handler).
int threadExtensionCount();
ExtensionBlock& threadBlock(int entry, int block);

// The pool's first byte (null before it is mapped): kThreadPoolBytes from there (benchmarks).
const void* threadExtensionPool();

// The 64-bit words of block `block` as the process counted them: the shared copy's plus every
// entry's (counts wrap; a level's parts may be negative). `words` holds kBlockWords.
inline constexpr std::size_t kBlockWords = sizeof(ExtensionBlock) / sizeof(uint64_t);
void countedBlockWords(int block, uint64_t* words);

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
