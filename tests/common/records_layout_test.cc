// records_layout_test.cc -- fields written by name land at the agreed byte offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/layout/records.h"

namespace vostrel {
namespace {

// Copies the four bytes out instead of casting the pointer, so any offset works whatever its
// alignment. The caller keeps offset + 4 within the vector.
int32_t wordAt(const std::vector<unsigned char>& bytes, std::size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Each field is written through the struct and read back from the raw bytes at a literal offset.
// The values all differ, so two swapped fields fail as surely as a shifted one.
TEST(RecordsLayout, ConfigFieldsLandAtTheirOffsets) {
  std::vector<unsigned char> bytes(segmentSize(2), 0);
  auto* config = reinterpret_cast<ConfigInfo*>(bytes.data());
  config->numSites = 11;
  config->flushInterval = 12;
  config->configVersion = 13;
  config->numSiteCategories[9] = 14;
  config->numSiteAliases[0] = 15;
  config->siteCategories[1][2].numSections = 16;
  config->siteCategories[1][2].sections[3].numPieces = 17;
  config->siteCategories[1][2].sections[3].leadingWildcard = 18;
  config->siteCategories[1][2].sections[3].trailingWildcard = 19;
  config->siteCategories[1][2].sections[3].pieceLengths[5] = 20;
  config->siteCategories[1][2].sections[3].pieces[4][7] = 'p';
  config->siteNames[3][0] = 'n';
  config->siteAliases[2][4][1] = 'a';
  config->parentPid = 21;

  // Site 1, category 2 starts at 92 + 30180 + 4024 = 34296, and its section 3 at 34296 + 68 + 972
  // = 35336. The factors are the strides of one site, one category and one section, so growing an
  // inner array moves everything after it.
  const std::size_t category = 92 + 30180 * 1 + 2012 * 2;
  const std::size_t section = category + 68 + 324 * 3;
  struct Expected {
    std::size_t offset;
    int32_t value;
  };
  const Expected words[] = {
      {0, 11},
      {4, 12},
      {8, 13},
      {12 + 4 * 9, 14},
      {52, 15},
      {category + 64, 16},
      {section, 17},
      {section + 292, 18},
      {section + 296, 19},
      {section + 300 + 4 * 5, 20},
      {310852, 21},
  };
  for (const Expected& word : words) {
    EXPECT_EQ(wordAt(bytes, word.offset), word.value) << "offset " << word.offset;
  }
  // Single characters are checked as bytes. Piece 4, character 7 lies 4 + 192 + 7 = 203 bytes into
  // the section, after the piece count and four pieces of 48 bytes.
  EXPECT_EQ(bytes[section + 4 + 48 * 4 + 7], 'p');
  EXPECT_EQ(bytes[301892 + 128 * 3], 'n');
  EXPECT_EQ(bytes[303172 + 768 * 2 + 128 * 4 + 1], 'a');
}

TEST(RecordsLayout, BucketFieldsLandAtTheirOffsets) {
  std::vector<unsigned char> bytes(segmentSize(2), 0);
  // Bucket 1 of a two-bucket segment, at the byte the agent computes.
  const std::size_t base = 315512;
  // Steps over the config, then over one whole bucket. The assertion stops the test if that is not
  // byte 315512, since the offsets below all count from there.
  auto* bucket = reinterpret_cast<ResultStruct*>(bytes.data() + kConfigInfoSize) + 1;
  ASSERT_EQ(reinterpret_cast<unsigned char*>(bucket), bytes.data() + base);
  bucket->globalCounters.connections = 31;
  bucket->globalCounters.activeConnections = 32;
  bucket->globalCounters.status5xx = 33;
  bucket->siteCounters[4].bytesReceived = 34;
  bucket->categoryCounters[0][0].bytesSent = 35;
  bucket->categoryCounters[7][11].pending = 36;
  bucket->categoryUpdated = 37;
  bucket->siteUpdated = 38;
  bucket->globalUpdated = 39;
  bucket->semId = 40;
  bucket->categoryCounters[0][0].responseTime = 0.25;
  bucket->categoryCounters[9][14].responseTime = -3.5;

  struct Expected {
    std::size_t offset;
    int32_t value;
  };
  // Offsets are relative to the bucket. For example, pending of site 7, category 11 is at 440 +
  // 2940 + 308 + 16 = 3704.
  const Expected words[] = {
      {0, 31},    {24, 32},
      {36, 33},   {40 + 40 * 4 + 12, 34},
      {440, 35},  {440 + 420 * 7 + 28 * 11 + 16, 36},
      {4640, 37}, {4644, 38},
      {4648, 39}, {4652, 40},
  };
  for (const Expected& word : words) {
    EXPECT_EQ(wordAt(bytes, base + word.offset), word.value) << "offset " << word.offset;
  }
  double first;
  double last;
  // Copied for the same reason as in wordAt: these doubles need not be aligned. The last one
  // starts at 4632 and ends at 4640, exactly where categoryUpdated begins.
  std::memcpy(&first, bytes.data() + base + 460, sizeof first);
  std::memcpy(&last, bytes.data() + base + 440 + 420 * 9 + 28 * 14 + 20, sizeof last);
  EXPECT_EQ(first, 0.25);
  EXPECT_EQ(last, -3.5);
  EXPECT_EQ((base + 460) % 8, 4u) << "the double sits on a 4-byte, not 8-byte, boundary";
  // Nothing spilled into bucket 0 or past bucket 1.
  for (std::size_t i = kConfigInfoSize; i < base; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes.size(), base + kResultStructSize);
}

}  // namespace
}  // namespace vostrel
