// http2_pool.cc -- the reserve of HTTP/2 connection states: one mapping, one bitmap.
#include "shim/http2_pool.h"

#include <sys/mman.h>

#include <atomic>

#include "common/base/adapter_log.h"
#include "common/base/errno_keeper.h"

namespace vostrel {
namespace {

constexpr int kWords = kHttp2PoolEntries / 64;
// Every bit of every word names a real entry, so the scan in takeHttp2Entry needs no bound check:
// 1024 entries fill 16 words exactly.
static_assert(kHttp2PoolEntries % 64 == 0);

std::atomic<char*> base{nullptr};
std::atomic<std::size_t> stride{0};
// Set by the first reserveHttp2Pool call and never cleared, so a failed mmap is not tried again.
std::atomic<int32_t> reserveTried{0};
std::atomic<uint64_t> taken[kWords] = {};

}  // namespace

bool reserveHttp2Pool() {
  if (reserveTried.exchange(1, std::memory_order_acq_rel) != 0) {
    return base.load(std::memory_order_acquire) != nullptr;
  }
  ErrnoKeeper keepErrno;
  // Whole cache lines per entry: two connections served by two threads share no line.
  const std::size_t size = (sizeof(Http2Entry) + 63) / 64 * 64;
  const std::size_t bytes = size * kHttp2PoolEntries;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    logMessage("mmap(%zu) for the HTTP/2 connection states failed: HTTP/2 is bytes only", bytes);
    return false;
  }
  // Stored before base: the release store below makes the stride visible to whoever loads a
  // non-null base with acquire.
  stride.store(size, std::memory_order_relaxed);
  base.store(static_cast<char*>(mapped), std::memory_order_release);
  return true;
}

int takeHttp2Entry() {
  if (base.load(std::memory_order_acquire) == nullptr) return -1;
  for (int w = 0; w < kWords; ++w) {
    uint64_t word = taken[w].load(std::memory_order_relaxed);
    // A failed exchange reloads word, so the loop retries with current bits and moves on once all
    // 64 are set.
    while (word != ~uint64_t{0}) {
      const int bit = __builtin_ctzll(~word);
      // Acquire pairs with the release in returnHttp2Entry, so the new owner sees the last user's
      // writes finished. With word 1 holding 0b1011, bit is 2 and the index 66.
      if (taken[w].compare_exchange_weak(word, word | (uint64_t{1} << bit),
                                         std::memory_order_acquire, std::memory_order_relaxed)) {
        return w * 64 + bit;
      }
    }
  }
  return -1;
}

// Checks nothing: index must come from a successful takeHttp2Entry.
Http2Entry& http2Entry(int index) {
  return *reinterpret_cast<Http2Entry*>(base.load(std::memory_order_acquire) +
                                        static_cast<std::size_t>(index) *
                                            stride.load(std::memory_order_relaxed));
}

void returnHttp2Entry(int index) {
  if (index < 0 || index >= kHttp2PoolEntries) return;
  taken[index / 64].fetch_and(~(uint64_t{1} << (index % 64)), std::memory_order_release);
}

int http2EntriesInUse() {
  int count = 0;
  // Words are read one after another, so the sum is no exact snapshot while other threads take or
  // return entries.
  for (const auto& word : taken)
    count += __builtin_popcountll(word.load(std::memory_order_relaxed));
  return count;
}

const void* http2PoolBase() { return base.load(std::memory_order_acquire); }

std::size_t http2PoolBytes() { return stride.load(std::memory_order_relaxed) * kHttp2PoolEntries; }

}  // namespace vostrel
