#include <program/byte_scan>
#include <program/byte_scan_simd>

namespace program {

namespace {

#ifdef PROGRAM_SCAN_AVX2
// Counts the LFs from p while 32 bytes remain; leaves p at the rest. Two
// sums a step, so that the adds do not wait for each other.
PROGRAM_AVX2 long countWide(const char*& p, const char* end) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  long count = 0;
  while (end - p >= 64) {
    long steps = (end - p) / 64;
    if (steps > lineEndSumSteps) steps = lineEndSumSteps;
    __m256i s0 = zero, s1 = zero;
    for (long i = 0; i < steps; ++i, p += 64) addLineEnds64(p, lf, s0, s1);
    count += lineEndSum(s0, s1);
  }
  if (end - p >= 32) {
    count += __builtin_popcount(lineEndBits32(p, lf));
    p += 32;
  }
  return count;
}

// The last LF in [begin, end) looked for 32 bytes a step from the end while
// they fit; null with end moved to where the narrower steps go on.
PROGRAM_AVX2 const char* lastLineEndWide(const char* begin, const char*& end) {
  const __m256i lf = _mm256_set1_epi8('\n');
  while (end - begin >= 32) {
    const unsigned bits = lineEndBits32(end - 32, lf);
    if (bits != 0) return end - 32 + (31 - __builtin_clz(bits));
    end -= 32;
  }
  return nullptr;
}
#endif

}  // namespace

scan_width widestScan() {
#ifdef PROGRAM_SCAN_AVX2
  if (__builtin_cpu_supports("avx2")) return scan_width::avx2;
#endif
#ifdef PROGRAM_SCAN_SSE2
  return scan_width::sse2;
#else
  return scan_width::plain;
#endif
}

scan_width usableScan(scan_width width) {
  const scan_width widest = widestScan();
  return width > widest ? widest : width;
}

bool fastBitCount() {
#ifdef PROGRAM_SCAN_POPCNT
  return __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

long countLineEnds(const char* begin, const char* end, scan_width width) {
  width = usableScan(width);
  long count = 0;
  const char* p = begin;
#ifdef PROGRAM_SCAN_AVX2
  if (width == scan_width::avx2) count = countWide(p, end);
#endif
#ifdef PROGRAM_SCAN_SSE2
  if (width != scan_width::plain) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
      // Each byte of the sum counts up to 255 steps.
      long steps = (end - p) / 16;
      if (steps > 255) steps = 255;
      __m128i sum = zero;
      for (long i = 0; i < steps; ++i, p += 16)
        sum = _mm_sub_epi8(sum, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
      const __m128i total = _mm_sad_epu8(sum, zero);
      count += _mm_cvtsi128_si32(total) + _mm_extract_epi16(total, 4);
    }
  }
#endif
  for (; p < end; ++p) count += *p == '\n';
  return count;
}

const char* lastLineEnd(const char* begin, const char* end, scan_width width) {
  width = usableScan(width);
#ifdef PROGRAM_SCAN_AVX2
  if (width == scan_width::avx2) {
    if (const char* lf = lastLineEndWide(begin, end)) return lf;
  }
#endif
#ifdef PROGRAM_SCAN_SSE2
  if (width != scan_width::plain) {
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - begin >= 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, lf)));
      if (bits != 0) return end - 16 + (31 - __builtin_clz(bits));
      end -= 16;
    }
  }
#endif
  while (end > begin && end[-1] != '\n') --end;
  return end > begin ? end - 1 : nullptr;
}

}  // namespace program
