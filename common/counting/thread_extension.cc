// thread_extension.cc -- the pool of per-thread extension copies.
#include "common/counting/thread_extension.h"

#include <sys/mman.h>

#include <cerrno>

namespace vostrel {

namespace thread_extension_detail {
std::atomic<char*> pool{nullptr};
std::atomic<int32_t> claimed{0};
__thread char* own VOSTREL_OWN_EXTENSION_TLS = nullptr;

char* claim() {
  char* entries = pool.load(std::memory_order_acquire);
  if (entries == nullptr) return nullptr;
  // Past the capacity the count goes on rising, harmlessly: every later thread shares.
  if (claimed.load(std::memory_order_relaxed) >= kThreadExtensions) return nullptr;
  const int32_t index = claimed.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kThreadExtensions) return nullptr;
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
  errno = saved;
  if (area == MAP_FAILED) return false;
  char* expected = nullptr;
  if (!pool.compare_exchange_strong(expected, static_cast<char*>(area),
                                    std::memory_order_acq_rel)) {
    ::munmap(area, kThreadPoolBytes);  // another thread mapped one first
  }
  return true;
}

int threadExtensionCount() {
  if (pool.load(std::memory_order_acquire) == nullptr) return 0;
  const int32_t count = claimed.load(std::memory_order_acquire);
  return count < kThreadExtensions ? count : kThreadExtensions;
}

ExtensionBlock& threadBlock(int entry, int block) {
  const std::size_t slot =
      static_cast<std::size_t>(block) * kThreadExtensions + static_cast<std::size_t>(entry);
  return *reinterpret_cast<ExtensionBlock*>(pool.load(std::memory_order_acquire) +
                                            slot * kThreadBlockStride);
}

const void* threadExtensionPool() { return pool.load(std::memory_order_acquire); }

uint64_t countedWord(std::size_t offset) {
  const int block = static_cast<int>(offset / sizeof(ExtensionBlock));
  const std::size_t within = offset % sizeof(ExtensionBlock);
  auto wordOf = [within](const ExtensionBlock& from) {
    return __atomic_load_n(
        reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(&from) + within),
        __ATOMIC_RELAXED);
  };
  uint64_t sum = wordOf(reinterpret_cast<const ExtensionBlock*>(&workingExtension)[block]);
  const int entries = threadExtensionCount();
  for (int e = 0; e < entries; ++e) sum += wordOf(threadBlock(e, block));
  return sum;
}

}  // namespace vostrel
