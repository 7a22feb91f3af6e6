// config_bounds.h -- a configuration block's counts, clamped to what its arrays hold: the
// block comes from a segment the agent's group can write, so no count is taken as it stands.
//
// Pure functions over the caller's block: thread-safe, no allocation, no lock.
#pragma once

#include "common/layout/records.h"

namespace vostrel {

// The configured counts, clamped to what the records can hold (and >= 0).
int clampedSites(const ConfigInfo& config);
int clampedCategories(const ConfigInfo& config, int site);
int clampedAliases(const ConfigInfo& config, int site);
int clampedSections(const CategoryInfo& category);
int clampedPieces(const SectionInfo& section);
int clampedPieceLength(const SectionInfo& section, int piece);

}  // namespace vostrel
