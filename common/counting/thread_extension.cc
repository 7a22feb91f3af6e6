// thread_extension.cc -- the pool of per-thread extension copies.
#include "common/counting/thread_extension.h"

#include <sys/mman.h>

#include <cerrno>

namespace vostrel {

namespace thread_extension_detail {
std::atomic<ExtensionBucket*> pool{nullptr};
std::atomic<int32_t> claimed{0};
__thread ExtensionBucket* own VOSTREL_OWN_EXTENSION_TLS = nullptr;

ExtensionBucket* claim() {
  ExtensionBucket* entries = pool.load(std::memory_order_acquire);
  if (entries == nullptr) return nullptr;
  // Past the capacity the count goes on rising, harmlessly: every later thread shares.
  if (claimed.load(std::memory_order_relaxed) >= kThreadExtensions) return nullptr;
  const int32_t index = claimed.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kThreadExtensions) return nullptr;
  own = &entries[index];
  return own;
}
}  // namespace thread_extension_detail

using thread_extension_detail::claimed;
using thread_extension_detail::pool;

bool mapThreadExtensions() {
  if (pool.load(std::memory_order_acquire) != nullptr) return true;
  const int saved = errno;
  // Zero-filled and reserved only: a page is backed when a thread first writes it.
  void* area = ::mmap(nullptr, sizeof(ExtensionBucket) * kThreadExtensions, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  errno = saved;
  if (area == MAP_FAILED) return false;
  ExtensionBucket* expected = nullptr;
  if (!pool.compare_exchange_strong(expected, static_cast<ExtensionBucket*>(area),
                                    std::memory_order_acq_rel)) {
    ::munmap(area, sizeof(ExtensionBucket) * kThreadExtensions);  // another thread mapped one
  }
  return true;
}

int threadExtensionCount() {
  if (pool.load(std::memory_order_acquire) == nullptr) return 0;
  const int32_t count = claimed.load(std::memory_order_acquire);
  return count < kThreadExtensions ? count : kThreadExtensions;
}

ExtensionBucket& threadExtension(int index) { return pool.load(std::memory_order_acquire)[index]; }

uint64_t countedWord(std::size_t offset) {
  auto wordAt = [offset](const ExtensionBucket& bucket) {
    return __atomic_load_n(
        reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(&bucket) + offset),
        __ATOMIC_RELAXED);
  };
  uint64_t sum = wordAt(workingExtension);
  const int entries = threadExtensionCount();
  for (int i = 0; i < entries; ++i) sum += wordAt(threadExtension(i));
  return sum;
}

}  // namespace vostrel
