// config_bounds.cc -- a configuration block's counts, clamped.
#include "common/counting/config_bounds.h"

#include <cstdint>

namespace vostrel {
namespace {

int clampCount(int32_t value, int limit) {
  if (value < 0) return 0;
  return value > limit ? limit : value;
}

}  // namespace

int clampedSites(const ConfigInfo& config) { return clampCount(config.numSites, kMaxSites); }

int clampedCategories(const ConfigInfo& config, int site) {
  return clampCount(config.numSiteCategories[site], kMaxCategories);
}

int clampedAliases(const ConfigInfo& config, int site) {
  return clampCount(config.numSiteAliases[site], kMaxAliases);
}

int clampedSections(const CategoryInfo& category) {
  return clampCount(category.numSections, kMaxSections);
}

int clampedPieces(const SectionInfo& section) { return clampCount(section.numPieces, kMaxPieces); }

int clampedPieceLength(const SectionInfo& section, int piece) {
  return clampCount(section.pieceLengths[piece], kPieceSize - 1);
}

}  // namespace vostrel
