// counting.h -- the few operations by which hooks move working counters.
//
// A connection is served by one thread at a time, but the flushing thread takes
// counters away concurrently, so every change is one atomic read-modify-write
// (relaxed: nothing else is ordered by a counter). A flush takes a count with
// countTake (exchange against 0) and reads a level with countRead; no count is
// lost or added twice. Inside a plain-counting section (plain_counting.h), where
// no other thread can take, a change is a relaxed load and store instead: the
// same result without a locked instruction. Header-only, no allocation, no lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/counting/plain_counting.h"

namespace vostrel {

inline bool countingPlainly() { return plainCountingNow; }

inline void countAdd(int32_t& counter, int32_t amount) {
  if (countingPlainly()) {
    __atomic_store_n(&counter, __atomic_load_n(&counter, __ATOMIC_RELAXED) + amount,
                     __ATOMIC_RELAXED);
    return;
  }
  __atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED);
}

// Adds `amount` bytes (below 2^31) to a 32-bit word and counts in `carry` each time the word
// passes 2^32, so no byte is lost however many a slot moves before its flush.
inline void countAddBytes(int32_t& counter, int32_t& carry, int32_t amount) {
  uint32_t before;
  if (countingPlainly()) {
    before = static_cast<uint32_t>(__atomic_load_n(&counter, __ATOMIC_RELAXED));
    __atomic_store_n(&counter, static_cast<int32_t>(before + static_cast<uint32_t>(amount)),
                     __ATOMIC_RELAXED);
  } else {
    before = static_cast<uint32_t>(__atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED));
  }
  if (before + static_cast<uint32_t>(amount) < before) countAdd(carry, 1);
}

inline int32_t countRead(const int32_t& counter) {
  return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

inline void countSet(int32_t& counter, int32_t value) {
  __atomic_store_n(&counter, value, __ATOMIC_RELAXED);
}

inline int32_t countTake(int32_t& counter) {
  return __atomic_exchange_n(&counter, 0, __ATOMIC_RELAXED);
}

// Lowers a level by one unless it is already 0 or less.
inline void countDownToZero(int32_t& level) {
  int32_t seen = __atomic_load_n(&level, __ATOMIC_RELAXED);
  if (countingPlainly()) {
    if (seen > 0) __atomic_store_n(&level, seen - 1, __ATOMIC_RELAXED);
    return;
  }
  while (seen > 0 && !__atomic_compare_exchange_n(&level, &seen, seen - 1, true, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED)) {
  }
}

// Adds seconds to a naturally aligned double (working records only).
inline void timeAdd(double& sum, double seconds) {
  auto* word = reinterpret_cast<uint64_t*>(&sum);
  uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (countingPlainly()) {
    double value;
    std::memcpy(&value, &seen, sizeof value);
    value += seconds;
    uint64_t next;
    std::memcpy(&next, &value, sizeof next);
    __atomic_store_n(word, next, __ATOMIC_RELAXED);
    return;
  }
  for (;;) {
    double value;
    std::memcpy(&value, &seen, sizeof value);
    value += seconds;
    uint64_t next;
    std::memcpy(&next, &value, sizeof next);
    if (__atomic_compare_exchange_n(word, &seen, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      return;
    }
  }
}

inline double timeTake(double& sum) {
  auto* word = reinterpret_cast<uint64_t*>(&sum);
  uint64_t bits = __atomic_exchange_n(word, uint64_t{0}, __ATOMIC_RELAXED);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline double timeRead(const double& sum) {
  const auto* word = reinterpret_cast<const uint64_t*>(&sum);
  uint64_t bits = __atomic_load_n(word, __ATOMIC_RELAXED);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace vostrel
