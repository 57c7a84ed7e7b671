#include "search"

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define WORDSCAN_SSE2 1
#if defined(__x86_64__) || defined(__i386__)
// 32 places a step where the processor has them, asked at run time.
#include <immintrin.h>
#define WORDSCAN_AVX2 1
#endif
#endif

namespace wordscan {

namespace {

// Bytes of text and source code from the most frequent on; a byte not
// listed counts as rarer than all of them. The filter tests the two rarest
// bytes of the word, so that it stops as seldom as it can.
const char frequentBytes[] =
    " etaoinsrlhdcu\n\tmpfgy_b.,;()=*/\"-'wvk0123456789x>{}<#[]:jqz&|!+%\r"
    "ESTAIRNOLCDPMUFGBHWYVKXJQZ";

int rank(unsigned char c) {
  const char* at = static_cast<const char*>(std::memchr(frequentBytes, c, sizeof frequentBytes - 1));
  return at == nullptr ? static_cast<int>(sizeof frequentBytes) : static_cast<int>(at - frequentBytes);
}

#ifdef WORDSCAN_AVX2
// Filters from `at` while 32 places fit before last; returns the first hit,
// or null with `at` where the narrower steps go on.
__attribute__((target("avx2"))) const char* findWide(const char*& at, const char* last,
                                                     const char* word, long length, long rare1,
                                                     long rare2) {
  const __m256i v1 = _mm256_set1_epi8(word[rare1]), v2 = _mm256_set1_epi8(word[rare2]);
  while (last - at >= 31) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare2));
    unsigned bits = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2))));
    while (bits != 0) {
      const char* candidate = at + __builtin_ctz(bits);
      if (std::memcmp(candidate, word, static_cast<size_t>(length)) == 0) return candidate;
      bits &= bits - 1;
    }
    at += 32;
  }
  return nullptr;
}

// Counts the LFs from p while 32 bytes remain; leaves p at the rest.
__attribute__((target("avx2"))) long countWide(const char*& p, const char* end) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  long count = 0;
  while (end - p >= 32) {
    long steps = (end - p) / 32;
    if (steps > 255) steps = 255;
    __m256i sum = zero;
    for (long i = 0; i < steps; ++i, p += 32)
      sum = _mm256_sub_epi8(sum, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf));
    alignas(32) unsigned long long parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), _mm256_sad_epu8(sum, zero));
    count += static_cast<long>(parts[0] + parts[1] + parts[2] + parts[3]);
  }
  return count;
}
#endif

}  // namespace

word_finder::word_finder(const vorn::ch_range& word)
    : word_(word.begin), length_(word.end - word.begin), rare1_(0), rare2_(0), wide_(false) {
#ifdef WORDSCAN_AVX2
  wide_ = __builtin_cpu_supports("avx2");
#endif
  if (length_ < 2) return;
  long first = 0;
  for (long i = 1; i < length_; ++i)
    if (rank(static_cast<unsigned char>(word_[i])) > rank(static_cast<unsigned char>(word_[first])))
      first = i;
  long second = first == 0 ? 1 : 0;
  for (long i = 0; i < length_; ++i)
    if (i != first &&
        rank(static_cast<unsigned char>(word_[i])) > rank(static_cast<unsigned char>(word_[second])))
      second = i;
  rare1_ = first;
  rare2_ = second;
}

const char* word_finder::find(const char* begin, const char* end) const {
  if (length_ == 0 || end - begin < length_) return nullptr;
  if (length_ == 1) return static_cast<const char*>(std::memchr(begin, word_[0], static_cast<size_t>(end - begin)));
  const char* const last = end - length_;  // the last place the word can start
  const char b1 = word_[rare1_], b2 = word_[rare2_];
  const char* at = begin;
#ifdef WORDSCAN_SSE2
  // Both loads of a step stay inside [begin, end): the highest byte read is
  // last + 15 + max(rare1_, rare2_) <= end - 1.
#ifdef WORDSCAN_AVX2
  if (wide_) {
    const char* hit = findWide(at, last, word_, length_, rare1_, rare2_);
    if (hit != nullptr) return hit;
  }
#endif
  const __m128i v1 = _mm_set1_epi8(b1), v2 = _mm_set1_epi8(b2);
  while (last - at >= 15) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare1_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare2_));
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
    while (bits != 0) {
      const char* candidate = at + __builtin_ctz(bits);
      if (std::memcmp(candidate, word_, static_cast<size_t>(length_)) == 0) return candidate;
      bits &= bits - 1;
    }
    at += 16;
  }
  for (; at <= last; ++at)
    if (at[rare1_] == b1 && at[rare2_] == b2 &&
        std::memcmp(at, word_, static_cast<size_t>(length_)) == 0)
      return at;
  return nullptr;
#else
  // The rarest byte found by memchr, then the other one and the whole word.
  while (at <= last) {
    const char* r = static_cast<const char*>(
        std::memchr(at + rare1_, b1, static_cast<size_t>(last - at) + 1));
    if (r == nullptr) return nullptr;
    const char* candidate = r - rare1_;
    if (candidate[rare2_] == b2 && std::memcmp(candidate, word_, static_cast<size_t>(length_)) == 0)
      return candidate;
    at = candidate + 1;
  }
  return nullptr;
#endif
}

long word_finder::countLineEnds(const char* begin, const char* end) const {
  long count = 0;
  const char* p = begin;
#ifdef WORDSCAN_AVX2
  if (wide_) count = countWide(p, end);
#endif
#ifdef WORDSCAN_SSE2
  // Each byte of the sum counts up to 255 matches before it is added up.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    long steps = (end - p) / 16;
    if (steps > 255) steps = 255;
    __m128i sum = zero;
    for (long i = 0; i < steps; ++i, p += 16)
      sum = _mm_sub_epi8(sum, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
    const __m128i total = _mm_sad_epu8(sum, zero);
    count += _mm_cvtsi128_si32(total) + _mm_extract_epi16(total, 4);
  }
#endif
  for (; p < end; ++p) count += *p == '\n';
  return count;
}

}  // namespace wordscan
