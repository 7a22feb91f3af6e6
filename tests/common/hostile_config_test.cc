// hostile_config_test.cc -- a configuration block of random bytes and absurd
// counts must not make matching or flushing leave a record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/counting/flush.h"
#include "common/counting/match_index.h"
#include "common/counting/site_match.h"
#include "common/layout/working_record.h"
#include "tests/common/guarded_buffer.h"

namespace vostrel {
namespace {

// The block and the bucket each end at an inaccessible page, so a read or
// write past either faults.
class HostileConfig : public ::testing::Test {
 protected:
  ConfigInfo& config() { return *reinterpret_cast<ConfigInfo*>(configMemory.data()); }
  ResultStruct& bucket() { return *reinterpret_cast<ResultStruct*>(bucketMemory.data()); }

  void randomise(std::mt19937& random) {
    for (std::size_t i = 0; i < configMemory.size(); ++i) {
      configMemory.data()[i] = static_cast<unsigned char>(random());
    }
  }

  testing::GuardedBuffer configMemory{sizeof(ConfigInfo)};
  testing::GuardedBuffer bucketMemory{sizeof(ResultStruct)};
};

void checkRequest(const RequestInfo& request) {
  ASSERT_GE(request.siteIndex, -1);
  ASSERT_LT(request.siteIndex, kMaxSites);
  ASSERT_GE(request.numCategories, 0);
  ASSERT_LE(request.numCategories, kMaxCategories);
  for (int i = 0; i < request.numCategories; ++i) {
    ASSERT_GE(request.categories[i], 0);
    ASSERT_LT(request.categories[i], kMaxCategories);
    if (i > 0) {
      ASSERT_LT(request.categories[i - 1], request.categories[i]);
    }
  }
}

TEST_F(HostileConfig, RandomBlocksStayInBounds) {
  std::mt19937 random(20261224);
  const std::string hosts[] = {"a", "a:80", "www.example.com:8080", std::string(200, 'x'), ":"};
  const std::string urls[] = {"/", "/a/b.gif?x=1", std::string(4000, '/')};
  for (int round = 0; round < 40; ++round) {
    randomise(random);
    if (round % 2 == 0) {
      // Counts far beyond the arrays, in both directions.
      config().numSites = round % 4 == 0 ? 0x7fffffff : -7;
      for (int s = 0; s < kMaxSites; ++s) {
        config().numSiteCategories[s] = 1 << 28;
        config().numSiteAliases[s] = 1 << 29;
      }
    }
    for (const std::string& host : hosts) {
      RequestInfo request{};
      getMatchWebSite(config(), request, host.data(), static_cast<int>(host.size()));
      checkRequest(request);
      for (int site = -1; site < kMaxSites; ++site) {
        for (const std::string& url : urls) {
          request.siteIndex = site;
          matchCategory(config(), url.data(), request, static_cast<int>(url.size()));
          checkRequest(request);
        }
      }
    }
    // A working record full of counts, flushed under the hostile block.
    WorkingResult slot;
    std::memset(static_cast<void*>(&slot), 0x01, sizeof slot);
    slot.globalUpdated = slot.siteUpdated = slot.categoryUpdated = 1;
    std::memset(bucketMemory.data(), 0, bucketMemory.size());
    bucket().semId = 77;
    addSlotIntoBucket(slot, bucket(), config());
    EXPECT_EQ(bucket().semId, 77);
    EXPECT_EQ(bucket().globalUpdated, 1);
  }
}

TEST_F(HostileConfig, SectionsAndPiecesBeyondTheirArrays) {
  std::memset(configMemory.data(), 0, configMemory.size());
  config().numSites = 1;
  config().numSiteCategories[0] = kMaxCategories;
  for (int c = 0; c < kMaxCategories; ++c) {
    CategoryInfo& category = config().siteCategories[0][c];
    category.numSections = 1000;
    for (SectionInfo& section : category.sections) {
      section.numPieces = 1 << 30;
      std::memset(section.pieces, 'q', sizeof section.pieces);  // no terminators
      for (int32_t& length : section.pieceLengths) length = -1 - c;
      section.leadingWildcard = 1;
      section.trailingWildcard = 1;
    }
  }
  // The last section's pieces end right before the block's last fields; the
  // URL is made of the same letter, so every search runs to its field's end.
  const std::string url(300, 'q');
  RequestInfo request{};
  request.siteIndex = 0;
  matchCategory(config(), url.data(), request, static_cast<int>(url.size()));
  checkRequest(request);
  EXPECT_EQ(request.numCategories, kMaxCategories);
}

TEST_F(HostileConfig, NamesWithoutTerminatorsAreReadWithinTheirFields) {
  std::memset(configMemory.data(), 'n', configMemory.size());
  config().numSites = kMaxSites;
  for (int s = 0; s < kMaxSites; ++s) config().numSiteAliases[s] = kMaxAliases;
  // The very last alias ends at the parentPid word; the block at the guard page.
  const std::string host(kNameSize, 'N');
  RequestInfo request{};
  getMatchWebSite(config(), request, host.data(), static_cast<int>(host.size()));
  EXPECT_EQ(request.siteIndex, 0);
  const std::string longer(kNameSize + 1, 'n');
  getMatchWebSite(config(), request, longer.data(), static_cast<int>(longer.size()));
  EXPECT_EQ(request.siteIndex, -1);
}

// The index of a hostile block is built within the block's fields (the block
// ends at the guard page) and matches as the walk over it does, in bounds.
TEST_F(HostileConfig, IndexOfARandomBlockStaysInBoundsAndAgreesWithTheWalk) {
  std::mt19937 random(20261225);
  const std::string hosts[] = {
      "a", "a:80", "www.example.com:8080", std::string(200, 'x'), ":", std::string(kNameSize, 'n')};
  const std::string urls[] = {"/", "/a/b.gif?x=1", std::string(4000, '/')};
  auto index = std::make_unique<MatchIndex>();
  for (int round = 0; round < 40; ++round) {
    if (round == 0) {
      std::memset(configMemory.data(), 'n', configMemory.size());  // no terminator anywhere
    } else {
      randomise(random);
    }
    if (round % 2 == 0) {
      config().numSites = round % 4 == 0 ? 0x7fffffff : kMaxSites;
      for (int s = 0; s < kMaxSites; ++s) {
        config().numSiteCategories[s] = 1 << 28;
        config().numSiteAliases[s] = round % 4 == 0 ? -1 : 1 << 29;
      }
    }
    buildMatchIndex(config(), *index);
    for (const std::string& host : hosts) {
      RequestInfo walked{};
      walkMatchWebSite(config(), walked, host.data(), static_cast<int>(host.size()));
      RequestInfo request{};
      request.siteIndex = indexedWebSite(*index, host.data(), static_cast<int>(host.size()));
      checkRequest(request);
      EXPECT_EQ(request.siteIndex, walked.siteIndex) << host;
    }
    for (int site = -1; site < kMaxSites; ++site) {
      for (const std::string& url : urls) {
        RequestInfo walked{};
        walked.siteIndex = site;
        walkMatchCategory(config(), url.data(), walked, static_cast<int>(url.size()));
        RequestInfo request{};
        request.siteIndex = site;
        indexedCategories(*index, config(), url.data(), request, static_cast<int>(url.size()));
        checkRequest(request);
        EXPECT_EQ(std::vector<int>(request.categories, request.categories + request.numCategories),
                  std::vector<int>(walked.categories, walked.categories + walked.numCategories));
      }
    }
  }
}

}  // namespace
}  // namespace vostrel
