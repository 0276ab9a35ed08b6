// Finding where a line ends: the first LF or CR in a span of bytes.
//
// The lines of a capture run to kilobytes, so the search is on every save's
// and inspection's longest road. One pass looks for both bytes, sixteen at a
// time where the processor has SSE2 (every x86-64 does), instead of one
// library search per byte value: the C library of some systems searches a
// byte at a time.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantor::common {

// The first '\n' or '\r' in [begin, end), or end when there is none. Never
// reads outside the span.
inline const char* find_line_end(const char* begin, const char* end) noexcept {
  const char* p = begin;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  auto ends = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr));
  };
  while (end - p >= 64) {
    const __m128i a = ends(p), b = ends(p + 16), c = ends(p + 32), d = ends(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(ends(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return end;
}

}  // namespace vantor::common
