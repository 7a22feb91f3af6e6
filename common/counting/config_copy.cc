// config_copy.cc -- the lock-free ring of configuration copies.
#include "common/counting/config_copy.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/base/errno_keeper.h"
#include "common/base/process_state.h"

namespace vostrel {

struct ConfigSlot {
  alignas(64) std::atomic<int32_t> readers;
  ConfigInfo config;
  MatchIndex index;  // built from `config` before the block is published
};

namespace {

constexpr int kRingSize = 3;

std::atomic<ConfigSlot*> ring{nullptr};  // kRingSize blocks, mapped once
std::atomic<int32_t> current{0};         // index of the block views pin
std::atomic<bool> writing{false};        // one writer at a time; others skip
constinit ConfigSlot fallback{};         // served only if mapping ever fails
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;

// The child has only the forking thread, which held no view (views live in
// hooks, which do not fork): pins and a writer of other threads are gone.
void forgetOtherThreadsInChild() {
  ConfigSlot* blocks = ring.load(std::memory_order_relaxed);
  if (blocks != nullptr) {
    for (int i = 0; i < kRingSize; ++i) blocks[i].readers.store(0, std::memory_order_relaxed);
  }
  writing.store(false, std::memory_order_relaxed);
}

void registerForkHandler() { pthread_atfork(nullptr, nullptr, forgetOtherThreadsInChild); }

// Maps the ring at first use. Racing first users each map; one wins.
ConfigSlot* ringBlocks() {
  ConfigSlot* blocks = ring.load(std::memory_order_acquire);
  if (blocks != nullptr) return blocks;
  ErrnoKeeper keepErrno;  // first use may be inside a hook
  void* memory = mmap(nullptr, sizeof(ConfigSlot) * kRingSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return nullptr;
  }
  auto* mapped = static_cast<ConfigSlot*>(memory);
  ConfigSlot* expected = nullptr;
  if (!ring.compare_exchange_strong(expected, mapped, std::memory_order_acq_rel)) {
    munmap(memory, sizeof(ConfigSlot) * kRingSize);
    return expected;
  }
  pthread_once(&forkHandlerOnce, registerForkHandler);
  return mapped;
}

// The shared block is written by other processes (the agent) and by this
// process's exit path while it is copied: read it word by word with relaxed
// atomic loads, so a torn copy is possible (readers bound every count) but no
// access is a data race.
void copyFromShared(ConfigInfo* target, const ConfigInfo* source) {
  static_assert(sizeof(ConfigInfo) % sizeof(uint32_t) == 0);
  auto* out = reinterpret_cast<uint32_t*>(target);
  const auto* in = reinterpret_cast<const uint32_t*>(source);
  for (std::size_t i = 0; i < sizeof(ConfigInfo) / sizeof(uint32_t); ++i) {
    out[i] = __atomic_load_n(&in[i], __ATOMIC_RELAXED);
  }
}

// Copies `source` into a spare block and makes it current. `changedOnly`:
// only when the source's version (read once as `version`) is a published one
// (1 or more) other than the copy's. Not "greater": a version forced up to
// the largest value by anyone who can write the block would then freeze
// whatever block came with it.
int publish(const ConfigInfo* source, bool changedOnly, int32_t version) {
  ConfigSlot* blocks = ringBlocks();
  if (blocks == nullptr) return 0;
  if (writing.exchange(true, std::memory_order_acquire)) return 0;
  const int32_t live = current.load(std::memory_order_seq_cst);
  int32_t spare = -1;
  if (!changedOnly || (version >= 1 && version != blocks[live].config.configVersion)) {
    for (int32_t i = 0; i < kRingSize && spare < 0; ++i) {
      if (i != live && blocks[i].readers.load(std::memory_order_seq_cst) == 0) spare = i;
    }
  }
  if (spare >= 0) {
    copyFromShared(&blocks[spare].config, source);
    buildMatchIndex(blocks[spare].config, blocks[spare].index);
    current.store(spare, std::memory_order_seq_cst);
  }
  writing.store(false, std::memory_order_release);
  return spare >= 0 ? 1 : 0;
}

}  // namespace

ConfigView::ConfigView() {
  ConfigSlot* blocks = ringBlocks();
  if (blocks == nullptr) {
    slot_ = &fallback;
    return;
  }
  for (;;) {
    const int32_t seen = current.load(std::memory_order_seq_cst);
    blocks[seen].readers.fetch_add(1, std::memory_order_seq_cst);
    // Still current after the pin: no writer can pick it until we unpin.
    if (current.load(std::memory_order_seq_cst) == seen) {
      slot_ = &blocks[seen];
      return;
    }
    blocks[seen].readers.fetch_sub(1, std::memory_order_release);
  }
}

ConfigView::~ConfigView() {
  if (slot_ != &fallback) slot_->readers.fetch_sub(1, std::memory_order_release);
}

const ConfigInfo& ConfigView::operator*() const { return slot_->config; }
const ConfigInfo* ConfigView::operator->() const { return &slot_->config; }

int checkLatestConfigInfo() {
  ConfigInfo* shared = shmConfig.load(std::memory_order_acquire);
  if (shared == nullptr) return 0;
  int32_t version = __atomic_load_n(&shared->configVersion, __ATOMIC_ACQUIRE);
  return publish(shared, true, version);
}

int copyConfigInfo() {
  ConfigInfo* shared = shmConfig.load(std::memory_order_acquire);
  if (shared == nullptr) return 0;
  return publish(shared, false, 0);
}

int setConfigInfo(const ConfigInfo& config) { return publish(&config, false, 0); }

const MatchIndex* publishedMatchIndex(const ConfigInfo& config) {
  if (&config == &fallback.config) return &fallback.index;
  ConfigSlot* blocks = ring.load(std::memory_order_acquire);
  if (blocks == nullptr) return nullptr;
  for (int i = 0; i < kRingSize; ++i) {
    if (&config == &blocks[i].config) return &blocks[i].index;
  }
  return nullptr;
}

int32_t configInfoVersion() {
  ConfigView view;
  return view->configVersion;
}

int32_t configInfoFlushInterval() {
  ConfigView view;
  return view->flushInterval < 1 ? kInitialFlushInterval : view->flushInterval;
}

}  // namespace vostrel
