// piece_search.h -- the searches a URL pattern's pieces are matched with.
//
// Shared by the walk over the configuration block and by the per-process
// index, so both find the same first occurrences. Pure functions; no state.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/layout/records.h"

namespace vostrel::piece_search {

[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The first occurrence of `piece` in `text`, or null. Pieces and URLs are
// short, so a first-character scan beats a general search's set-up.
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

// The length of a piece's text, at most 47 characters, reading only its
// 48-byte field: the whole field at once instead of a loop to the terminator.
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

}  // namespace vostrel::piece_search
