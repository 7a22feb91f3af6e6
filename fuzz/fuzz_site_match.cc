// fuzz_site_match.cc -- matching against a configuration block built from the
// input, by the walk and through the block's index (which must agree), and a
// flush of a working record into a bucket under that block.
//
// The block (300 KB), its match index, the working record and the bucket are
// allocated once: fresh allocations of that size every run (each one mapped,
// zeroed and poisoned by the sanitizer) cost far more than the matching itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/counting/flush.h"
#include "common/counting/match_index.h"
#include "common/counting/site_match.h"
#include "common/layout/records.h"
#include "common/layout/working_record.h"

namespace {

constexpr size_t kHostBytes = 160;
constexpr size_t kUrlBytes = 512;

void checkRequest(const vostrel::RequestInfo& request) {
  if (request.siteIndex < -1 || request.siteIndex >= vostrel::kMaxSites) std::abort();
  if (request.numCategories < 0 || request.numCategories > vostrel::kMaxCategories) std::abort();
  for (int i = 0; i < request.numCategories; ++i) {
    if (request.categories[i] < 0 || request.categories[i] >= vostrel::kMaxCategories) std::abort();
    if (i > 0 && request.categories[i - 1] >= request.categories[i]) std::abort();
  }
}

}  // namespace

// Input: [host length byte][url length (2 bytes)][host][url][configuration
// bytes, repeated to fill the block]. Short inputs still run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t hostLength = data[0] % kHostBytes;
  const size_t urlLength = (data[1] | (data[2] << 8)) % kUrlBytes;
  size_t at = 3;
  auto take = [&](size_t wanted) {
    size_t available = size - at;
    size_t length = wanted < available ? wanted : available;
    const uint8_t* start = data + at;
    at += length;
    return std::unique_ptr<char[]>(
        length == 0 ? nullptr : static_cast<char*>(std::memcpy(new char[length], start, length)));
  };
  const size_t hostSize = hostLength < size - at ? hostLength : size - at;
  std::unique_ptr<char[]> host = take(hostLength);
  const size_t urlSize = urlLength < size - at ? urlLength : size - at;
  std::unique_ptr<char[]> url = take(urlLength);

  // The block: the remaining input, repeated; zeros when none is left.
  static auto* const config = new vostrel::ConfigInfo;
  auto* block = reinterpret_cast<unsigned char*>(config);
  if (at >= size) {
    std::memset(block, 0, sizeof(vostrel::ConfigInfo));
  } else {
    const size_t total = sizeof(vostrel::ConfigInfo);
    size_t filled = size - at < total ? size - at : total;
    std::memcpy(block, data + at, filled);
    while (filled < total) {
      const size_t step = filled < total - filled ? filled : total - filled;
      std::memcpy(block + filled, block, step);
      filled += step;
    }
  }

  // The block is not a published copy: getMatchWebSite and matchCategory walk it. Its index
  // must give the same answers.
  static auto* const index = new vostrel::MatchIndex;
  vostrel::buildMatchIndex(*config, *index);
  vostrel::RequestInfo request{};
  vostrel::getMatchWebSite(*config, request, host.get(), static_cast<int>(hostSize));
  checkRequest(request);
  const int indexedSite =
      hostSize == 0 ? -1 : vostrel::indexedWebSite(*index, host.get(), static_cast<int>(hostSize));
  if (indexedSite != request.siteIndex) std::abort();
  if (request.siteIndex < 0) request.siteIndex = data[0] % vostrel::kMaxSites;
  vostrel::matchCategory(*config, url.get(), request, static_cast<int>(urlSize));
  checkRequest(request);
  vostrel::RequestInfo indexed{};
  indexed.siteIndex = request.siteIndex;
  vostrel::indexedCategories(*index, *config, url.get(), indexed, static_cast<int>(urlSize));
  if (indexed.numCategories != request.numCategories ||
      std::memcmp(indexed.categories, request.categories,
                  sizeof(int32_t) * static_cast<size_t>(request.numCategories)) != 0) {
    std::abort();
  }
  if (urlSize > 0) {
    const vostrel::SectionInfo& section = config->siteCategories[data[1] % 10][data[2] % 15]
                                              .sections[data[0] % vostrel::kMaxSections];
    if (vostrel::matchSection(url.get(), static_cast<int>(urlSize), section) > 1) std::abort();
  }

  static auto* const slot = new vostrel::WorkingResult;
  std::memset(static_cast<void*>(slot), 0, sizeof(vostrel::WorkingResult));
  auto* words = reinterpret_cast<int32_t*>(slot);
  for (size_t i = 0; i < 1000; ++i) words[i] = static_cast<int32_t>(data[i % size]) - 100;
  slot->globalUpdated = slot->siteUpdated = slot->categoryUpdated = 1;
  static auto* const bucket = new vostrel::ResultStruct;
  std::memset(bucket, 0, sizeof(vostrel::ResultStruct));
  bucket->semId = 5;
  vostrel::addSlotIntoBucket(*slot, *bucket, *config);
  if (bucket->semId != 5 || bucket->globalUpdated != 1) std::abort();
  return 0;
}
