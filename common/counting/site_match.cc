// site_match.cc -- host-to-site and URL-to-category matching over a
// configuration block, bounded by the sizes of its fields.
#include "common/counting/site_match.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/layout/variant.h"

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

// A Host value or a site name taken apart: the name without its trailing dot (the root of the
// DNS tree: "alpha." and "alpha" are one host), and the port as a number.
constexpr int32_t kNoPort = -1;   // no port, or an empty one (":" alone): the default applies
constexpr int32_t kBadPort = -2;  // not a decimal number of at most 65535: matches nothing
constexpr int32_t kHighestPort = 65535;

struct HostName {
  const char* name;
  int nameLength;
  int32_t port;
};

int32_t portNumber(const char* text, int length) {
  if (length == 0) return kNoPort;
  int32_t value = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return kBadPort;
    value = value * 10 + static_cast<int32_t>(digit);
    if (value > kHighestPort) return kBadPort;
  }
  return value;
}

HostName splitHost(const char* text, int length) {
  if (length <= 0) return HostName{text, 0, kNoPort};
  // The name ends at the first colon, except in a bracketed IPv6 literal, which ends at its ']'.
  int nameEnd = length;
  if (text[0] == '[') {
    const void* bracket = std::memchr(text, ']', static_cast<size_t>(length));
    if (bracket != nullptr)
      nameEnd = static_cast<int>(static_cast<const char*>(bracket) - text) + 1;
  } else {
    nameEnd = colonWithin(text, length);
  }
  HostName parts{text, nameEnd, kNoPort};
  if (nameEnd < length) {
    parts.port = text[nameEnd] == ':' ? portNumber(text + nameEnd + 1, length - nameEnd - 1)
                                      : kBadPort;  // "[::1]x"
  }
  if (parts.nameLength > 0 && text[parts.nameLength - 1] == '.') --parts.nameLength;
  return parts;
}

// The port a name without one is taken to carry: the shim sees plain HTTP only; the module
// also sees SSL requests.
constexpr int32_t kDefaultPorts[] = {80, 443};
constexpr int kDefaultPortCount = kModule ? 2 : 1;

bool isDefaultPort(int32_t port) {
  for (int i = 0; i < kDefaultPortCount; ++i) {
    if (port == kDefaultPorts[i]) return true;
  }
  return false;
}

// Ports are compared as numbers: "alpha:8" is not "alpha:80", nor "alpha:80" "alpha:8080".
bool samePort(int32_t hostPort, int32_t sitePort) {
  if (hostPort == kBadPort || sitePort == kBadPort) return false;
  if (hostPort == kNoPort) return sitePort == kNoPort || isDefaultPort(sitePort);
  if (sitePort == kNoPort) return isDefaultPort(hostPort);
  return hostPort == sitePort;
}

int hostMatchesSite(const HostName& host, const char* text, int hostLength, const char* site) {
  // Every way to match needs equal first characters (a dot or a colon first is an empty name,
  // which matches only itself).
  if (hostLength > 0 && lowerAscii(static_cast<unsigned char>(text[0])) !=
                            lowerAscii(static_cast<unsigned char>(site[0]))) {
    return 0;
  }
  const int siteLength = static_cast<int>(strnlen(site, kNameSize));
  if (siteLength == hostLength && equalIgnoringCase(text, site, hostLength)) return 1;
  const HostName named = splitHost(site, siteLength);
  if (host.nameLength == 0 || named.nameLength != host.nameLength ||
      !equalIgnoringCase(host.name, named.name, host.nameLength)) {
    return 0;
  }
  return samePort(host.port, named.port) ? 1 : 0;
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
  return hostMatchesSite(splitHost(host, hostLength), host, hostLength, site);
}

void getMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length) {
  request.siteIndex = -1;
  if (host == nullptr || length <= 0) return;
  const HostName parts = splitHost(host, length);  // once, not once per name
  const int sites = clampedSites(config);
  for (int s = 0; s < sites; ++s) {
    if (hostMatchesSite(parts, host, length, config.siteNames[s]) == 1) {
      request.siteIndex = s;
      return;
    }
    const int aliases = clampedAliases(config, s);
    for (int a = 0; a < aliases; ++a) {
      if (hostMatchesSite(parts, host, length, config.siteAliases[s][a]) == 1) {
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
