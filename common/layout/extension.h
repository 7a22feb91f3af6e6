// extension.h -- the figures the result records cannot hold, in a segment of their own.
//
// The result records keep their exact layout (other readers rely on it), so what they lack lives
// beside them: per bucket, for the process, each site and each site's category, the responses of
// every status class, a histogram of response times and the requests in flight. The creating
// process makes this second segment with the first one, names it in the descriptor's ".ext"
// companion and removes it with the first one.
//
// Writers add into a bucket, and the agent reads and zeroes its counts, only while holding that
// bucket's semaphore, as for the result records. Levels (inFlight) are set by the process that
// owns the bucket at each flush and never zeroed by the agent. Everything is 64-bit and
// naturally aligned; the agent treats every word as untrusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout/histogram.h"
#include "common/layout/records.h"

namespace vostrel {

// Status classes 1xx..5xx at indexes 0..4; anything else (0, 6xx and beyond, a status line that
// could not be read) at kOtherStatus.
inline constexpr int kStatusClasses = 6;
inline constexpr int kOtherStatus = 5;

// The index of a status class (status / 100, as statusClassOf gives it).
constexpr int statusIndexOf(int32_t statusClass) {
  return statusClass >= 1 && statusClass <= 5 ? statusClass - 1 : kOtherStatus;
}

// Response times: counts[i] holds the responses in (bound[i-1], bound[i]] of kHistogramBounds,
// counts[kHistogramBuckets] those above the last bound; sumNanos their summed time. A response's
// time runs from its request's start to its first response byte.
struct ExtensionDuration {
  uint64_t counts[kHistogramBuckets + 1];
  uint64_t sumNanos;
};

struct ExtensionBlock {
  uint64_t responses[kStatusClasses];  // counts, by statusIndexOf
  ExtensionDuration duration;          // counts
  int64_t inFlight;                    // level: requests read and not yet answered
  // -- protocols: a count, of the requests above that came as HTTP/2 streams (HTTP/1.x is the
  // rest). It took the block's spare word, which shims before it left 0: an older shim reads as
  // all HTTP/1, and an older agent never looks at it.
  uint64_t http2Requests;
};

struct ExtensionBucket {
  ExtensionBlock global;
  ExtensionBlock sites[kMaxSites];
  ExtensionBlock categories[kMaxSites][kMaxCategories];
};

inline constexpr uint32_t kExtensionMagic = 0x76657874;  // "vext"
inline constexpr uint32_t kExtensionVersion = 2;         // 2: the byte totals below the buckets

struct ExtensionHeader {
  uint32_t magic;           // kExtensionMagic
  uint32_t version;         // kExtensionVersion
  int32_t buckets;          // as many as the result segment has
  int32_t histogramBounds;  // kHistogramBuckets
  int32_t statusClasses;    // kStatusClasses
  int32_t spare[11];
};

// ---- Byte totals: the result records' bytes in words that do not wrap --------------------
// A result record's byte counters are 32-bit words: a bucket that moves 4 GiB or more between two
// readings of the agent loses whole multiples of 2^32 there. Every flush that adds a working
// record's bytes into a bucket adds the same amounts here, under the same semaphore; the agent
// reads and zeroes them with the bucket's other counts and prefers them to the 32-bit words
// when the two agree modulo 2^32. One ExtensionBytesBucket per bucket, after all the buckets.
struct ExtensionBytes {
  uint64_t sent;      // count
  uint64_t received;  // count (0 in categories: the records count no received bytes there)
};

struct ExtensionBytesBucket {
  ExtensionBytes global;
  ExtensionBytes sites[kMaxSites];
  ExtensionBytes categories[kMaxSites][kMaxCategories];
};

// Size of an extension segment for `buckets` buckets.
constexpr std::size_t extensionSize(int buckets) {
  return sizeof(ExtensionHeader) + (sizeof(ExtensionBucket) + sizeof(ExtensionBytesBucket)) *
                                       static_cast<std::size_t>(buckets);
}

inline ExtensionBucket* extensionBucket(ExtensionHeader* header, int bucket) {
  return reinterpret_cast<ExtensionBucket*>(header + 1) + bucket;
}
inline const ExtensionBucket* extensionBucket(const ExtensionHeader* header, int bucket) {
  return reinterpret_cast<const ExtensionBucket*>(header + 1) + bucket;
}

// Bucket `bucket`'s byte totals in a segment of `buckets` buckets.
inline ExtensionBytesBucket* extensionBytes(ExtensionHeader* header, int buckets, int bucket) {
  return reinterpret_cast<ExtensionBytesBucket*>(extensionBucket(header, buckets)) + bucket;
}

// The histogram index of a response time in nanoseconds: the first bound at or above it.
inline constexpr uint64_t kHistogramBoundNanos[] = {
    100'000,       250'000,       500'000,       1'000'000,      2'500'000,      5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};
static_assert(std::size(kHistogramBoundNanos) == kHistogramBuckets);

constexpr int histogramIndexOf(uint64_t nanos) {
  int index = 0;
  while (index < static_cast<int>(kHistogramBuckets) && nanos > kHistogramBoundNanos[index]) {
    ++index;
  }
  return index;
}

static_assert(sizeof(ExtensionHeader) == 64);
static_assert(sizeof(ExtensionBlock) == 224);
static_assert(sizeof(ExtensionBucket) == 224 * (1 + kMaxSites + kMaxSites * kMaxCategories));
static_assert(sizeof(ExtensionBytesBucket) == 16 * (1 + kMaxSites + kMaxSites * kMaxCategories));
static_assert(histogramIndexOf(0) == 0 && histogramIndexOf(100'000) == 0);
static_assert(histogramIndexOf(100'001) == 1 && histogramIndexOf(60'000'000'000) == 17);
static_assert(histogramIndexOf(60'000'000'001) == 18);

}  // namespace vostrel
