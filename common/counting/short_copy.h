// short_copy.h -- copying and clearing the few dozen bytes of a Host or a URL with plain moves.
//
// Left to itself, the compiler expands a memcpy or memset of this size into rep-prefixed string
// instructions, whose start-up costs more than moving the bytes; these run on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vostrel::short_copy {

#ifdef __SSE2__
inline void move16(char* out, const char* in) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}
#endif

template <typename Word>
inline void moveWord(char* out, const char* in) {
  Word word;
  std::memcpy(&word, in, sizeof word);
  std::memcpy(out, &word, sizeof word);
}

// Copies `length` (0 to 128) bytes; reads and writes nothing outside them (the moves overlap
// instead).
inline void copyShort(char* out, const char* in, int length) {
#ifdef __SSE2__
  if (length >= 16) {
    move16(out, in);
    if (length > 32) move16(out + 16, in + 16);
    if (length > 64) {
      move16(out + 32, in + 32);
      move16(out + 48, in + 48);
      move16(out + length - 64, in + length - 64);
      move16(out + length - 48, in + length - 48);
    }
    if (length > 32) move16(out + length - 32, in + length - 32);
    move16(out + length - 16, in + length - 16);
    return;
  }
#else
  if (length >= 16) {
    std::memcpy(out, in, static_cast<size_t>(length));
    return;
  }
#endif
  if (length >= 8) {
    moveWord<uint64_t>(out, in);
    moveWord<uint64_t>(out + length - 8, in + length - 8);
  } else if (length >= 4) {
    moveWord<uint32_t>(out, in);
    moveWord<uint32_t>(out + length - 4, in + length - 4);
  } else {
    if (length > 0) out[0] = in[0];
    if (length > 1) out[1] = in[1];
    if (length > 2) out[2] = in[2];
  }
}

// Zeroes the sixteen bytes at `out` (any alignment).
inline void zero16(char* out) {
#ifdef __SSE2__
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_setzero_si128());
#else
  std::memset(out, 0, 16);
#endif
}

// Zeroes the N (a multiple of sixteen) bytes at `out`, one move for each sixteen, with no loop
// for the compiler to turn into a string instruction.
template <size_t N>
inline void zeroShort(char* out) {
  static_assert(N % 16 == 0);
  [out]<size_t... I>(std::index_sequence<I...>) { (zero16(out + 16 * I), ...); }
  (std::make_index_sequence<N / 16>{});
}

}  // namespace vostrel::short_copy
