// records.h -- the byte layouts shared by the measuring processes and the agent.
//
// Every offset and size here is a contract with programs outside the server:
// the agent attaches the same segment and reads it with these definitions.
// Integers are native 32-bit, the one double lies on a 4-byte boundary, and
// nothing is padded. Shared records hold counts and indices, never pointers.
// Below the layouts, one table per counting block lists its fields, so that
// flushing, resetting and reading a block never name them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace vostrel {

inline constexpr int kMaxSites = 10;
inline constexpr int kMaxCategories = 15;  // per site
inline constexpr int kMaxAliases = 6;      // per site
inline constexpr int kMaxSections = 6;     // per category
inline constexpr int kMaxPieces = 6;       // per section
inline constexpr int kPieceSize = 48;      // 47 characters and the terminator
inline constexpr int kNameSize = 128;      // site names and aliases
inline constexpr int kReservedSize = 64;   // category name, written by the agent

#pragma pack(push, 4)

// One URL pattern: literal pieces separated by wildcards.
struct SectionInfo {
  int32_t numPieces;
  char pieces[kMaxPieces][kPieceSize];
  int32_t leadingWildcard;
  int32_t trailingWildcard;
  int32_t pieceLengths[kMaxPieces];
};

// One URL category of one site; `reserved` carries the category's name.
struct CategoryInfo {
  char reserved[kReservedSize];
  int32_t numSections;
  SectionInfo sections[kMaxSections];
};

// The configuration block at the head of the segment.
struct ConfigInfo {
  int32_t numSites;
  int32_t flushInterval;
  int32_t configVersion;
  int32_t numSiteCategories[kMaxSites];
  int32_t numSiteAliases[kMaxSites];
  CategoryInfo siteCategories[kMaxSites][kMaxCategories];
  char siteNames[kMaxSites][kNameSize];
  char siteAliases[kMaxSites][kMaxAliases][kNameSize];
  int32_t parentPid;
};

// Ten counters, for the whole process or bucket and for each site.
struct CounterBlock {
  int32_t connections;
  int32_t requests;
  int32_t bytesSent;
  int32_t bytesReceived;
  int32_t errors;
  int32_t aborted;
  int32_t activeConnections;  // level, not a count
  int32_t status3xx;
  int32_t status4xx;
  int32_t status5xx;
};

// The counters of one site and category.
struct CategoryBlock {
  int32_t bytesSent;
  int32_t requests;
  int32_t errors;
  int32_t aborted;
  int32_t pending;  // level, not a count
  double responseTime;
};

// A bucket in the segment (and the agent's view of one).
struct ResultStruct {
  CounterBlock globalCounters;
  CounterBlock siteCounters[kMaxSites];
  CategoryBlock categoryCounters[kMaxSites][kMaxCategories];
  int32_t categoryUpdated;
  int32_t siteUpdated;
  int32_t globalUpdated;
  int32_t semId;
};

#pragma pack(pop)

// A slot's request state; process-local, never shared.
struct RequestInfo {
  int32_t siteIndex;
  struct {  // CLOCK_MONOTONIC when its head was read
    int32_t seconds;
    int32_t nanoseconds;
  } startTime;
  int32_t numCategories;
  int32_t categories[kMaxCategories];
  int32_t inFlight;  // 1 while it is counted in flight (extension_counting.h)
  int32_t pending;   // 1 while its categories count it pending (request_counting.h)
};

inline constexpr std::size_t kConfigInfoSize = 310856;
inline constexpr std::size_t kResultStructSize = 4656;

// Size of a segment that holds `buckets` result records after the block.
constexpr std::size_t segmentSize(int buckets) {
  return kConfigInfoSize + kResultStructSize * static_cast<std::size_t>(buckets);
}

// Value of configVersion written just before a segment is removed.
inline constexpr int32_t kWithdrawnVersion = -2;
// Written by the agent over kWithdrawnVersion once it took the final counts of a withdrawn
// segment left for it (no agent was attached at the server's stop): nobody reads it again, and
// the server's next start-up removes it.
inline constexpr int32_t kConsumedVersion = -3;

// The flushInterval a new segment starts with, in seconds, and the one a block that says less
// than 1 stands for.
inline constexpr int32_t kInitialFlushInterval = 60;

static_assert(sizeof(SectionInfo) == 324);
static_assert(sizeof(CategoryInfo) == 2012);
static_assert(sizeof(ConfigInfo) == kConfigInfoSize);
static_assert(sizeof(CounterBlock) == 40);
static_assert(sizeof(CategoryBlock) == 28);
static_assert(sizeof(ResultStruct) == kResultStructSize);
static_assert(sizeof(RequestInfo) == 21 * 4);

static_assert(offsetof(SectionInfo, pieces) == 4);
static_assert(offsetof(SectionInfo, leadingWildcard) == 292);
static_assert(offsetof(SectionInfo, trailingWildcard) == 296);
static_assert(offsetof(SectionInfo, pieceLengths) == 300);
static_assert(offsetof(CategoryInfo, numSections) == 64);
static_assert(offsetof(CategoryInfo, sections) == 68);
static_assert(offsetof(ConfigInfo, flushInterval) == 4);
static_assert(offsetof(ConfigInfo, configVersion) == 8);
static_assert(offsetof(ConfigInfo, numSiteCategories) == 12);
static_assert(offsetof(ConfigInfo, numSiteAliases) == 52);
static_assert(offsetof(ConfigInfo, siteCategories) == 92);
static_assert(offsetof(ConfigInfo, siteNames) == 301892);
static_assert(offsetof(ConfigInfo, siteAliases) == 303172);
static_assert(offsetof(ConfigInfo, parentPid) == 310852);
static_assert(offsetof(CategoryBlock, pending) == 16);
static_assert(offsetof(CategoryBlock, responseTime) == 20);
static_assert(offsetof(ResultStruct, siteCounters) == 40);
static_assert(offsetof(ResultStruct, categoryCounters) == 440);
static_assert(offsetof(ResultStruct, categoryUpdated) == 4640);
static_assert(offsetof(ResultStruct, siteUpdated) == 4644);
static_assert(offsetof(ResultStruct, globalUpdated) == 4648);
static_assert(offsetof(ResultStruct, semId) == 4652);
static_assert(offsetof(CounterBlock, activeConnections) == 24);
static_assert(offsetof(CounterBlock, status5xx) == 36);

// How a 32-bit field counts. A count is taken from a working record and added
// into a bucket; a level (open connections, pending requests) is a gauge that
// flushes read, add while positive and never take.
enum class Tally { kCount, kLevel };

template <class Block>
struct Field {
  int32_t Block::*member;
  Tally tally;
};

// Every 32-bit field of a counter block (the size assertion below fails when
// a field is missing), for buckets and working records alike.
inline constexpr Field<CounterBlock> kCounterFields[] = {
    {&CounterBlock::connections, Tally::kCount},
    {&CounterBlock::requests, Tally::kCount},
    {&CounterBlock::bytesSent, Tally::kCount},
    {&CounterBlock::bytesReceived, Tally::kCount},
    {&CounterBlock::errors, Tally::kCount},
    {&CounterBlock::aborted, Tally::kCount},
    {&CounterBlock::activeConnections, Tally::kLevel},
    {&CounterBlock::status3xx, Tally::kCount},
    {&CounterBlock::status4xx, Tally::kCount},
    {&CounterBlock::status5xx, Tally::kCount},
};

// Every 32-bit field of a category block. `Block` is CategoryBlock or the
// working record's block (working_record.h), which has the same members at
// other offsets: one list, entry i naming the same field in both.
template <class Block>
inline constexpr Field<Block> kCategoryFields[] = {
    {&Block::bytesSent, Tally::kCount}, {&Block::requests, Tally::kCount},
    {&Block::errors, Tally::kCount},    {&Block::aborted, Tally::kCount},
    {&Block::pending, Tally::kLevel},
};

// A category block's one double: summed seconds, a count. Counter blocks have
// none. In the shared block it lies on a 4-byte boundary, so it is reached by
// its name only: a pointer or reference to it would claim 8-byte alignment.
template <class Block>
inline constexpr bool kHasSeconds = !std::is_same_v<Block, CounterBlock>;

inline double secondsOf(const CategoryBlock& block) { return block.responseTime; }
inline void setSeconds(CategoryBlock& block, double seconds) { block.responseTime = seconds; }

constexpr const auto& fieldsOf(const CounterBlock&) { return kCounterFields; }
constexpr const auto& fieldsOf(const CategoryBlock&) { return kCategoryFields<CategoryBlock>; }

static_assert(std::size(kCounterFields) * sizeof(int32_t) == sizeof(CounterBlock));
static_assert(std::size(kCategoryFields<CategoryBlock>) * sizeof(int32_t) + sizeof(double) ==
              sizeof(CategoryBlock));

}  // namespace vostrel
