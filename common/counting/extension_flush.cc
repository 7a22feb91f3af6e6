// extension_flush.cc -- the working extension figures into a shared bucket, by difference.
#include "common/counting/extension_flush.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "common/base/process_state.h"
#include "common/counting/extension_counting.h"
#include "common/counting/site_match.h"
#include "common/counting/thread_extension.h"

namespace vostrel {
namespace {

// What the flushes of this process have added so far (levels: this process's part of the
// shared level). Touched by the flusher holding `flushing` only, and by the fork handler.
ExtensionBucket flushedExtension;

std::atomic<int32_t> flushing{0};
std::atomic<int32_t> exitedPid{0};  // the process whose exit flush ran
pthread_once_t forkResetOnce = PTHREAD_ONCE_INIT;

// An ExtensionBlock is a run of 64-bit words: counts, but for one level (inFlight).
constexpr std::size_t kLevelWord = offsetof(ExtensionBlock, inFlight) / sizeof(uint64_t);
static_assert(offsetof(ExtensionBlock, responses) == 0);
static_assert(offsetof(ExtensionBlock, duration) == kStatusClasses * sizeof(uint64_t));
static_assert(offsetof(ExtensionBlock, inFlight) == sizeof(ExtensionBlock) - 2 * sizeof(uint64_t));
static_assert(offsetof(ExtensionBlock, http2Requests) == sizeof(ExtensionBlock) - sizeof(uint64_t));
static_assert(sizeof(ExtensionBucket) % sizeof(ExtensionBlock) == 0);

uint64_t* wordsOf(ExtensionBlock& block) { return reinterpret_cast<uint64_t*>(&block); }

std::size_t offsetOf(const ExtensionBlock& block) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&block) -
                                  reinterpret_cast<const char*>(&workingExtension));
}

ExtensionBlock& blockAt(ExtensionBucket& bucket, std::size_t offset) {
  return *reinterpret_cast<ExtensionBlock*>(reinterpret_cast<char*>(&bucket) + offset);
}

int blockNumber(std::size_t offset) { return static_cast<int>(offset / sizeof(ExtensionBlock)); }

// What the process counted into the block at `offset`: the shared copy plus every thread's. Every
// word of `counts` (kBlockWords) but the level's, which goes to `level`.
void countedBlock(std::size_t offset, uint64_t* counts, int64_t* level) {
  uint64_t words[kBlockWords];
  countedBlockWords(blockNumber(offset), words);
  for (std::size_t i = 0; i < kBlockWords; ++i) {
    if (i != kLevelWord) counts[i] = words[i];
  }
  *level = static_cast<int64_t>(words[kLevelWord]);
}

void flushBlock(ExtensionBlock& working, ExtensionBlock& flushed, ExtensionBlock& to,
                bool exiting) {
  uint64_t current[kBlockWords];
  int64_t level = 0;
  countedBlock(offsetOf(working), current, &level);
  uint64_t* before = wordsOf(flushed);
  uint64_t* shared = wordsOf(to);
  for (std::size_t i = 0; i < kBlockWords; ++i) {
    if (i == kLevelWord || current[i] == before[i]) continue;
    shared[i] += current[i] - before[i];  // wraps as the counters do
    before[i] = current[i];
  }
  if (exiting || level < 0) level = 0;
  if (level != flushed.inFlight) {
    to.inFlight = static_cast<int64_t>(static_cast<uint64_t>(to.inFlight) +
                                       static_cast<uint64_t>(level - flushed.inFlight));
    flushed.inFlight = level;
  }
}

void flushAll(ExtensionBucket& to, const ConfigInfo& config, bool exiting) {
  flushBlock(workingExtension.global, flushedExtension.global, to.global, exiting);
  const int sites = clampedSites(config);
  for (int s = 0; s < sites; ++s) {
    flushBlock(workingExtension.sites[s], flushedExtension.sites[s], to.sites[s], exiting);
    const int categories = clampedCategories(config, s);
    for (int c = 0; c < categories; ++c) {
      flushBlock(workingExtension.categories[s][c], flushedExtension.categories[s][c],
                 to.categories[s][c], exiting);
    }
  }
}

// Every block of `bucket`, as ExtensionBucket is a run of them.
template <typename Visit>
void forEachBlock(ExtensionBucket& bucket, Visit visit) {
  auto* blocks = reinterpret_cast<ExtensionBlock*>(&bucket);
  for (std::size_t b = 0; b < sizeof(ExtensionBucket) / sizeof(ExtensionBlock); ++b) {
    visit(blocks[b], b * sizeof(ExtensionBlock));
  }
}

void resetInChild() {
  // The child has one thread: nothing counts or flushes while this runs. Its snapshot is what
  // was counted (the parent adds that), its levels start at 0 in every copy.
  forEachBlock(flushedExtension, [](ExtensionBlock& flushed, std::size_t offset) {
    int64_t level = 0;
    countedBlock(offset, wordsOf(flushed), &level);
    flushed.inFlight = 0;
    // Written only where not 0 already: a page nobody wrote stays unbacked in the child.
    auto clear = [](int64_t& part) {
      if (part != 0) part = 0;
    };
    clear(blockAt(workingExtension, offset).inFlight);
    const int entries = threadExtensionCount();
    for (int e = 0; e < entries; ++e) clear(threadBlock(e, blockNumber(offset)).inFlight);
  });
  flushing.store(0);
  exitedPid.store(0);
}

void registerForkReset() { pthread_atfork(nullptr, nullptr, &resetInChild); }

}  // namespace

void flushExtensionInto(ExtensionBucket& to, const ConfigInfo& config, ExtensionFlush kind) {
  if (flushing.exchange(1, std::memory_order_acquire) != 0) return;
  const auto self = static_cast<int32_t>(::getpid());
  if (kind == ExtensionFlush::kExit) exitedPid.store(self, std::memory_order_relaxed);
  // A monitor cycle after the exit flush must not raise the level again.
  const bool exiting = exitedPid.load(std::memory_order_relaxed) == self;
  flushAll(to, config, exiting);
  flushing.store(0, std::memory_order_release);
}

void flushExtension(int32_t bucket, const ConfigInfo& config, ExtensionFlush kind) {
  ExtensionHeader* header = extensionHeader.load(std::memory_order_acquire);
  if (header == nullptr || bucket < 0 || bucket >= numStructures.load(std::memory_order_relaxed)) {
    return;
  }
  flushExtensionInto(*extensionBucket(header, bucket), config, kind);
}

void armExtensionForkReset() { pthread_once(&forkResetOnce, &registerForkReset); }

void startExtensionCounting(bool threaded) {
  armExtensionForkReset();
  // Before the flag below: a thread that sees counting on finds the pool, or shares.
  if (threaded) mapThreadExtensions();
  extensionThreaded.store(threaded, std::memory_order_relaxed);
  extensionCounting.store(true, std::memory_order_release);
}

}  // namespace vostrel
