// site_match.h -- decides which configured web site and which URL categories a
// request belongs to.
//
// Reads only the configuration block it is given, and only within its fields:
// every count is clamped to its array size and every name or piece is read
// only up to its field's end, so a damaged block cannot make a lookup leave
// the record. Thread-safe for a block that does not change during the call
// (callers pass a pinned ConfigView); no allocation, no lock.
#pragma once

#include "common/records.h"

namespace vostrel {

// Sets request.siteIndex to the site whose name or alias matches the Host
// value `host` (`length` bytes, a port suffix allowed), or -1.
void getMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length);

// 1 when the first `hostLength` bytes of `host` name `site` (a 128-byte field,
// read only within it), allowing the port suffix the deliverable accepts;
// else 0.
int doesHostSiteMatch(const char* host, const char* site, int hostLength);

// Fills request.categories / numCategories with the categories of
// request.siteIndex whose sections match the URL `url` (`length` bytes).
void matchCategory(const ConfigInfo& config, const char* url, RequestInfo& request, int length);

// 1 when the URL matches the section's wildcard pattern, else 0.
int matchSection(const char* url, int urlLength, const SectionInfo& section);

// The configured counts, clamped to what the records can hold (and >= 0).
int clampedSites(const ConfigInfo& config);
int clampedCategories(const ConfigInfo& config, int site);
int clampedAliases(const ConfigInfo& config, int site);
int clampedSections(const CategoryInfo& category);
int clampedPieces(const SectionInfo& section);
int clampedPieceLength(const SectionInfo& section, int piece);

}  // namespace vostrel
