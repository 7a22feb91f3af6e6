// site_match.cc -- host-to-site and URL-to-category matching: through the
// published copy's index, or by a walk over a block bounded by its fields.
#include "common/counting/site_match.h"

#include <cstdint>
#include <cstring>

#include "common/base/variant.h"
#include "common/counting/config_copy.h"
#include "common/counting/host_name.h"
#include "common/counting/match_index.h"
#include "common/counting/piece_search.h"

namespace vostrel {
namespace {

using host_name::equalIgnoringCase;
using host_name::HostName;
using host_name::lowerAscii;
using host_name::samePort;
using host_name::splitHost;
using piece_search::findPiece;
using piece_search::pieceTextLength;
using piece_search::sameBytes;

// Tries the cheap rejections first: first character, then the whole text without regard to case,
// and only then splits the configured name. The caller splits the host beforehand, so a walk over
// many names pays for that once.
int hostMatchesSite(const HostName& host, const char* text, int hostLength, const char* site,
                    bool secure) {
  // Every way to match needs equal first characters (a dot or a colon first is an empty name,
  // which matches only itself).
  if (hostLength > 0 && lowerAscii(static_cast<unsigned char>(text[0])) !=
                            lowerAscii(static_cast<unsigned char>(site[0]))) {
    return 0;
  }
  // strnlen stops at the field's size, so a name that fills its field without a terminating zero
  // is still read only within it.
  const int siteLength = static_cast<int>(strnlen(site, kNameSize));
  if (siteLength == hostLength && equalIgnoringCase(text, site, hostLength)) return 1;
  const HostName named = splitHost(site, siteLength);
  // An empty name never matches by its parts; such a host can only have matched as whole text
  // above.
  if (host.nameLength == 0 || named.nameLength != host.nameLength ||
      !equalIgnoringCase(host.name, named.name, host.nameLength)) {
    return 0;
  }
  return samePort(host.port, named.port, secure) ? 1 : 0;
}

}  // namespace

// For a single comparison: the host is split again on each call. Only the module build answers 0
// for null pointers; elsewhere both must be valid.
int doesHostSiteMatch(const char* host, const char* site, int hostLength, bool secure) {
  if constexpr (kModule) {
    if (host == nullptr || site == nullptr) return 0;
  }
  if (hostLength < 0) return 0;
  return hostMatchesSite(splitHost(host, hostLength), host, hostLength, site, secure);
}

void walkMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length,
                      bool secure) {
  // Set before any exit, so an empty host or a failed walk leaves -1, which walkMatchCategory
  // takes as no categories.
  request.siteIndex = -1;
  if (host == nullptr || length <= 0) return;
  const HostName parts = splitHost(host, length);  // once, not once per name
  const int sites = clampedSites(config);
  // The first match wins, a site's name before its aliases and both before the next site. A name
  // configured for sites 1 and 4 therefore gives 1.
  for (int s = 0; s < sites; ++s) {
    if (hostMatchesSite(parts, host, length, config.siteNames[s], secure) == 1) {
      request.siteIndex = s;
      return;
    }
    const int aliases = clampedAliases(config, s);
    for (int a = 0; a < aliases; ++a) {
      if (hostMatchesSite(parts, host, length, config.siteAliases[s][a], secure) == 1) {
        request.siteIndex = s;
        return;
      }
    }
  }
}

// Places the pieces from left to right, each at its first occurrence at or after the cursor, and
// never goes back to try a later one. Bytes are compared over the piece's text length, while the
// cursor moves by its configured length.
int matchSection(const char* url, int urlLength, const SectionInfo& section) {
  if constexpr (kModule) {
    if (url == nullptr) return 0;
  }
  if (urlLength < 0) urlLength = 0;
  const int pieces = clampedPieces(section);
  // Without wildcards a lone piece must be the entire URL, so comparing lengths and bytes settles
  // it.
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
      // An end before the cursor would overlap the pieces already placed.
      if (end < cursor || end + textLength > urlLength ||
          !sameBytes(url + end, section.pieces[k], textLength)) {
        return 0;
      }
      // The searched range ends with the bytes just compared, so the search has a match to find;
      // what matters is whether an earlier one turns up.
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
    // With a leading wildcard and the last piece ".gif", "/a.gif.gif" has length 10 and its end
    // spot at 6, but the first occurrence is at 2, so the answer is 0.
    if (anchoredEnd && start != urlLength - stride) return 0;
    // The configured length moves the cursor; it never leaves the URL.
    cursor = start + stride > urlLength ? urlLength : start + stride;
  }
  // A section with no pieces skips the loop and also gets here, matching whatever the URL.
  return 1;
}

// Reads request.siteIndex, so the site match must have run on this request first.
void walkMatchCategory(const ConfigInfo& config, const char* url, RequestInfo& request,
                       int length) {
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
        // One matching section is enough. Leaving the loop here lists a category at most once, in
        // ascending order, and keeps the list within the clamped category count.
        request.categories[request.numCategories++] = c;
        break;
      }
    }
  }
}

// A non-null index must have been built from this same config, because the site number it gives is
// later used to select entries in config.
void getMatchWebSite(const ConfigInfo& config, const MatchIndex* index, RequestInfo& request,
                     const char* host, int length, bool secure) {
  if (index != nullptr) {
    request.siteIndex =
        (host == nullptr || length <= 0) ? -1 : indexedWebSite(*index, host, length, secure);
    return;
  }
  walkMatchWebSite(config, request, host, length, secure);
}

void getMatchWebSite(const ConfigInfo& config, RequestInfo& request, const char* host, int length,
                     bool secure) {
  getMatchWebSite(config, publishedMatchIndex(config), request, host, length, secure);
}

// The URL goes to the index or the walk unchecked; the walk itself turns a null or empty one into
// no categories.
void matchCategory(const ConfigInfo& config, const MatchIndex* index, const char* url,
                   RequestInfo& request, int length) {
  if (index != nullptr) {
    indexedCategories(*index, config, url, request, length);
    return;
  }
  walkMatchCategory(config, url, request, length);
}

void matchCategory(const ConfigInfo& config, const char* url, RequestInfo& request, int length) {
  matchCategory(config, publishedMatchIndex(config), url, request, length);
}

}  // namespace vostrel
