// match_index.h -- the per-process index of a configuration copy: host names
// in a small open-addressing table, and each category's sections with their
// lengths worked out, so a request is matched without walking every name and
// re-measuring every piece.
//
// Built once per published copy (config_copy builds it inside the ring block,
// next to the copy, before the block becomes current), read by any number of
// threads that pinned that block. Fixed-size arrays only: no allocation, and a
// zero-filled index is a valid one that matches nothing (as a zero-filled
// block does). Every count and length in it is clamped exactly as the walk
// clamps it, so a hostile block is as harmless here as there.
#pragma once

#include <cstdint>

#include "common/layout/records.h"

namespace vostrel {

inline constexpr int kHostNames = kMaxSites * (1 + kMaxAliases);
inline constexpr int kHostSlots = 256;  // a power of two, over twice the keys a block can give

// One key of the host table: the lower-cased text of a name (or its name part)
// with the port it carries; kExactText for a name's whole text.
struct HostKey {
  uint32_t hash;
  int32_t port;
  int16_t sitePlusOne;  // the first site with this key, plus one; 0: empty slot
  uint8_t length;       // at most kNameSize
  uint8_t text;         // which of hostTexts holds its text
};

// A section's pieces measured once: the text lengths, the strides the
// configured lengths give, and which ends are anchored.
struct SectionLayout {
  uint8_t pieces;
  uint8_t exact;        // one piece and no wildcard: the URL is that text
  uint8_t startAnchor;  // no leading wildcard, at least one piece
  uint8_t endAnchor;    // no trailing wildcard, at least one piece
  uint8_t textLength[kMaxPieces];
  uint8_t stride[kMaxPieces];
  // With endAnchor, a last piece of at most 16 characters whose stride is its
  // length: its text right-aligned, to be compared with a URL's last 16 bytes.
  uint8_t endFits;
  char endText[16];
};

struct CategoryLayout {
  uint8_t sections;
  SectionLayout section[kMaxSections];
};

// A URL of at most kScanLength bytes is matched on a padded copy: each piece is
// looked for only where its first character is, found for the whole URL at once.
inline constexpr int kScanLength = 64;

struct SiteLayout {
  uint8_t categories;
  CategoryLayout category[kMaxCategories];
};

// A section compiled for its literal tests, read from a URL's first and last sixteen bytes:
// the anchored start's text (a first piece of at most 16 characters), the anchored end's
// (right-aligned, as endText), each with the mask of the bytes that count (0: no test).
struct QuickSection {
  char startText[16];
  char endText[16];
  uint16_t startMask;
  uint16_t endMask;
  uint8_t startLength;  // a URL shorter than this fails the start test
  uint8_t category;
  uint8_t section;
  uint8_t decides;  // passing the tests is the match: no search
  // One piece anchored at the end only, found there by the end test: the match unless its first
  // character (`first`) occurs earlier, where an earlier occurrence could begin.
  uint8_t endOnly;
  char first;
};

struct MatchIndex {
  int32_t sites;
  HostKey hostTable[kHostSlots];
  // A Host of a name alone (no port, no trailing dot), the common case, in one look-up: each
  // name part whose port such a Host agrees with (none, or a default port), with the first
  // site of any key that Host would match in hostTable.
  HostKey plainTable[kHostSlots];
  char hostTexts[kHostNames][kNameSize];  // lower-cased names, in configuration order
  SiteLayout site[kMaxSites];
  // Every site's sections in configuration order, site s's from quickFirst[s] up to
  // quickFirst[s + 1]: one flat walk per request.
  uint16_t quickFirst[kMaxSites + 1];
  QuickSection quick[kMaxSites * kMaxCategories * kMaxSections];
};

// Fills `index` from `config` (which the index's category matches then read
// the piece texts from). No allocation; reads `config` only within its fields.
void buildMatchIndex(const ConfigInfo& config, MatchIndex& index);

// The first site (in configuration order, name before aliases) whose name or
// alias matches the Host value (`length` > 0 bytes), or -1: the rules of
// getMatchWebSite.
int indexedWebSite(const MatchIndex& index, const char* host, int length, bool secure = false);

// matchCategory through the index built from `config`.
void indexedCategories(const MatchIndex& index, const ConfigInfo& config, const char* url,
                       RequestInfo& request, int length);

}  // namespace vostrel
