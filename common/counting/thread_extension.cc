// thread_extension.cc -- the pool of per-thread extension copies.
#include "common/counting/thread_extension.h"

#include <sys/mman.h>

#include <cerrno>

namespace vostrel {

namespace thread_extension_detail {
std::atomic<char*> pool{nullptr};
std::atomic<int32_t> claimed{0};
__thread char* own VOSTREL_OWN_EXTENSION_TLS = nullptr;

// Returns the calling thread's block 0, or null when the caller has to count into the shared copy.
// A null result is not remembered, so extensionTarget asks again at that thread's next count.
char* claim() {
  char* entries = pool.load(std::memory_order_acquire);
  if (entries == nullptr) return nullptr;
  // Past the capacity the count goes on rising, harmlessly: every later thread shares.
  if (claimed.load(std::memory_order_relaxed) >= kThreadExtensions) return nullptr;
  // Several threads can pass the check above together, so the index is tested again: if two of
  // them get 127 and 128, the second is turned away.
  const int32_t index = claimed.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kThreadExtensions) return nullptr;
  // Block 0 of entry 3 starts at byte 768; this thread's later blocks follow at steps of 256 * 128
  // = 32768 bytes.
  own = entries + static_cast<std::size_t>(index) * kThreadBlockStride;
  return own;
}
}  // namespace thread_extension_detail

using thread_extension_detail::claimed;
using thread_extension_detail::pool;

bool mapThreadExtensions() {
  if (pool.load(std::memory_order_acquire) != nullptr) return true;
  const int saved = errno;
  // Zero-filled and reserved only: a page is backed when a thread first writes it.
  void* area = ::mmap(nullptr, kThreadPoolBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Restored before either return, so the caller's errno does not show a failed mmap.
  errno = saved;
  if (area == MAP_FAILED) return false;
  char* expected = nullptr;
  if (!pool.compare_exchange_strong(expected, static_cast<char*>(area),
                                    std::memory_order_acq_rel)) {
    ::munmap(area, kThreadPoolBytes);  // another thread mapped one first
  }
  return true;
}

// claimed may exceed the capacity, so it is capped here; otherwise the summing loop would read
// entries that do not exist.
int threadExtensionCount() {
  if (pool.load(std::memory_order_acquire) == nullptr) return 0;
  const int32_t count = claimed.load(std::memory_order_acquire);
  return count < kThreadExtensions ? count : kThreadExtensions;
}

ExtensionBlock& threadBlock(int entry, int block) {
  // Entry 5 of block 2 is slot 2 * 128 + 5 = 261.
  const std::size_t slot =
      static_cast<std::size_t>(block) * kThreadExtensions + static_cast<std::size_t>(entry);
  return *reinterpret_cast<ExtensionBlock*>(pool.load(std::memory_order_acquire) +
                                            slot * kThreadBlockStride);
}

const void* threadExtensionPool() { return pool.load(std::memory_order_acquire); }

void countedBlockWords(int block, uint64_t* words) {
  auto add = [words](const ExtensionBlock& from, bool first) {
    const auto* in = reinterpret_cast<const uint64_t*>(&from);
    for (std::size_t i = 0; i < kBlockWords; ++i) {
      const uint64_t word = __atomic_load_n(&in[i], __ATOMIC_RELAXED);
      // The shared copy comes first and overwrites words, so the caller need not clear them.
      words[i] = first ? word : words[i] + word;
    }
  };
  add(reinterpret_cast<const ExtensionBlock*>(&workingExtension)[block], true);
  const int entries = threadExtensionCount();
  for (int e = 0; e < entries; ++e) add(threadBlock(e, block), false);
}

// Sums the whole block that holds the offset, then picks the one word; offset must lie inside an
// ExtensionBucket.
uint64_t countedWord(std::size_t offset) {
  uint64_t words[kBlockWords];
  countedBlockWords(static_cast<int>(offset / sizeof(ExtensionBlock)), words);
  return words[offset % sizeof(ExtensionBlock) / sizeof(uint64_t)];
}

}  // namespace vostrel
