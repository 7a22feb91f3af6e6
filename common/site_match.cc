// site_match.cc -- host-to-site and URL-to-category matching over a
// configuration block, bounded by the sizes of its fields.
#include "common/site_match.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/variant.h"

namespace vostrel {
namespace {

int clampCount(int32_t value, int limit) {
  if (value < 0) return 0;
  return value > limit ? limit : value;
}

unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool equalIgnoringCase(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) !=
        lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int colonWithin(const char* text, int length) {
  const void* colon = std::memchr(text, ':', static_cast<size_t>(length));
  return colon == nullptr ? length : static_cast<int>(static_cast<const char*>(colon) - text);
}

// The port a name without one is taken to carry: the shim sees plain HTTP
// only; the module also sees SSL requests.
constexpr const char* kDefaultSuffixes[] = {":80", ":443"};
constexpr int kSuffixLengths[] = {3, 4};
constexpr int kSuffixCount = kModule ? 2 : 1;

// `text` of `length` is a leading part of a default suffix (partial: the
// host's port part is compared over its own length only) or all of it.
bool matchesDefaultSuffix(const char* text, int length, bool wholeSuffix) {
  for (int i = 0; i < kSuffixCount; ++i) {
    bool sizeFits = wholeSuffix ? length == kSuffixLengths[i] : length <= kSuffixLengths[i];
    if (sizeFits && equalIgnoringCase(text, kDefaultSuffixes[i], length)) return true;
  }
  return false;
}

// The first occurrence of `piece` in `text`, or null. Pieces and URLs are
// short, so a first-character scan beats a general search's set-up.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline const char* findPiece(const char* text, int textLength,
                                                    const char* piece, int pieceLength) {
  if (pieceLength == 0) return text;
  const char* at = text;
  const char* last = text + textLength - pieceLength;
  // Pieces often follow each other: try the cursor itself before a search.
  if (at <= last && *at == piece[0] && sameBytes(at + 1, piece + 1, pieceLength - 1)) return at;
  ++at;
  while (at <= last) {
    at = static_cast<const char*>(std::memchr(at, piece[0], static_cast<size_t>(last - at + 1)));
    if (at == nullptr) return nullptr;
    if (sameBytes(at + 1, piece + 1, pieceLength - 1)) return at;
    ++at;
  }
  return nullptr;
}

// The length of a piece's text, at most 47 characters. It runs for every
// piece of every section a URL is tested against, so it looks at the whole
// 48-byte field at once instead of looping to the terminator.
[[gnu::always_inline]] inline int pieceTextLength(const SectionInfo& section, int piece) {
  const char* text = section.pieces[piece];
#ifdef __SSE2__
  static_assert(kPieceSize == 48, "three 16-byte loads cover a piece");
  const __m128i zero = _mm_setzero_si128();
  auto nulMask = [&](int offset) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset));
    return static_cast<uint64_t>(
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))));
  };
  const uint64_t nul = nulMask(0) | nulMask(16) << 16 | nulMask(32) << 32 | uint64_t{1} << 47;
  return __builtin_ctzll(nul);
#else
  int length = 0;
  while (length < kPieceSize - 1 && text[length] != '\0') ++length;
  return length;
#endif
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

int doesHostSiteMatch(const char* host, const char* site, int hostLength) {
  if constexpr (kModule) {
    if (host == nullptr || site == nullptr) return 0;
  }
  if (hostLength < 0) return 0;
  // Every way to match needs equal first characters (an empty site name
  // goes the long way, as its colon rules are peculiar).
  if (hostLength > 0 && site[0] != '\0' &&
      lowerAscii(static_cast<unsigned char>(host[0])) !=
          lowerAscii(static_cast<unsigned char>(site[0]))) {
    return 0;
  }
  const int siteLength = static_cast<int>(strnlen(site, kNameSize));
  if (siteLength == hostLength && equalIgnoringCase(host, site, hostLength)) return 1;
  const int hostColon = colonWithin(host, hostLength);
  const int siteColon = colonWithin(site, siteLength);
  if (hostColon < hostLength) {
    if (hostColon != siteColon || !equalIgnoringCase(host, site, hostColon)) return 0;
    const char* port = host + hostColon;
    const int portLength = hostLength - hostColon;
    if (siteColon == siteLength) return matchesDefaultSuffix(port, portLength, false) ? 1 : 0;
    // Compared over the host's port only, so alpha:80 matches alpha:8080.
    if (portLength > siteLength - siteColon) return 0;
    return equalIgnoringCase(port, site + siteColon, portLength) ? 1 : 0;
  }
  if (siteLength < hostLength || !equalIgnoringCase(host, site, hostLength)) return 0;
  return matchesDefaultSuffix(site + hostLength, siteLength - hostLength, true) ? 1 : 0;
}

void getMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length) {
  request.siteIndex = -1;
  if (host == nullptr || length <= 0) return;
  const int sites = clampedSites(config);
  for (int s = 0; s < sites; ++s) {
    if (doesHostSiteMatch(host, config.siteNames[s], length) == 1) {
      request.siteIndex = s;
      return;
    }
    const int aliases = clampedAliases(config, s);
    for (int a = 0; a < aliases; ++a) {
      if (doesHostSiteMatch(host, config.siteAliases[s][a], length) == 1) {
        request.siteIndex = s;
        return;
      }
    }
  }
}

int matchSection(const char* url, int urlLength, const SectionInfo& section) {
  if constexpr (kModule) {
    if (url == nullptr) return 0;
  }
  if (urlLength < 0) urlLength = 0;
  const int pieces = clampedPieces(section);
  if (pieces == 1 && section.leadingWildcard == 0 && section.trailingWildcard == 0) {
    const int length = pieceTextLength(section, 0);
    return length == urlLength && std::memcmp(url, section.pieces[0], length) == 0 ? 1 : 0;
  }
  int cursor = 0;
  for (int k = 0; k < pieces; ++k) {
    const int textLength = pieceTextLength(section, k);
    const int stride = clampedPieceLength(section, k);
    const bool anchoredEnd = k == pieces - 1 && section.trailingWildcard == 0;
    int start;
    if (k == 0 && section.leadingWildcard == 0) {
      // Anchored: the first occurrence is at the start exactly when one is.
      if (textLength > urlLength || !sameBytes(url, section.pieces[0], textLength)) return 0;
      start = 0;
    } else if (anchoredEnd) {
      // The first occurrence must be the one ending the URL: test that
      // spot first, then make sure nothing earlier comes first.
      const int end = urlLength - stride;
      if (end < cursor || end + textLength > urlLength ||
          !sameBytes(url + end, section.pieces[k], textLength)) {
        return 0;
      }
      const char* found =
          findPiece(url + cursor, end - cursor + textLength, section.pieces[k], textLength);
      start = static_cast<int>(found - url);
    } else {
      const char* found =
          findPiece(url + cursor, urlLength - cursor, section.pieces[k], textLength);
      if (found == nullptr) return 0;
      start = static_cast<int>(found - url);
    }
    if (k == 0 && section.leadingWildcard == 0 && start != 0) return 0;
    if (anchoredEnd && start != urlLength - stride) return 0;
    // The configured length moves the cursor; it never leaves the URL.
    cursor = start + stride > urlLength ? urlLength : start + stride;
  }
  return 1;
}

void matchCategory(const ConfigInfo& config, const char* url, RequestInfo& request, int length) {
  request.numCategories = 0;
  if (url == nullptr || length <= 0) return;
  const int site = request.siteIndex;
  if (site < 0 || site >= clampedSites(config)) return;
  const int categories = clampedCategories(config, site);
  for (int c = 0; c < categories; ++c) {
    const CategoryInfo& category = config.siteCategories[site][c];
    const int sections = clampedSections(category);
    for (int j = 0; j < sections; ++j) {
      if (matchSection(url, length, category.sections[j]) == 1) {
        request.categories[request.numCategories++] = c;
        break;
      }
    }
  }
}

}  // namespace vostrel
