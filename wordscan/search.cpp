#include "search"

#include <program/byte_scan_simd>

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

// Whether the word (two bytes or more) starts at `at`, which the filter passed: its first and
// last bytes are tested in place, so that most false candidates cost no call.
inline bool wordAt(const char* at, const char* word, long length) {
  return at[0] == word[0] && at[length - 1] == word[length - 1] &&
         std::memcmp(at + 1, word + 1, static_cast<size_t>(length - 2)) == 0;
}

// The first candidate of a filter mask (bit i: the place from + i) that
// holds the word, or null.
inline const char* firstWord(const char* from, unsigned bits, const char* word, long length) {
  while (bits != 0) {
    const char* candidate = from + __builtin_ctz(bits);
    if (wordAt(candidate, word, length)) return candidate;
    bits &= bits - 1;
  }
  return nullptr;
}

#ifdef PROGRAM_SCAN_AVX2
// The filter mask of the 32 places from `at`.
PROGRAM_AVX2 inline __m256i pairsAt(const char* at, long rare1, long rare2, __m256i v1, __m256i v2) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare2));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, v1), _mm256_cmpeq_epi8(b, v2));
}

// The first place of the 64 from `at`, whose filter masks are m0 and m1,
// that holds the word, or null.
PROGRAM_AVX2 inline const char* wordIn64(const char* at, __m256i m0, __m256i m1, const char* word,
                                          long length) {
  const __m256i any = _mm256_or_si256(m0, m1);
  if (_mm256_testz_si256(any, any)) return nullptr;
  const char* hit = firstWord(at, static_cast<unsigned>(_mm256_movemask_epi8(m0)), word, length);
  if (hit == nullptr) hit = firstWord(at + 32, static_cast<unsigned>(_mm256_movemask_epi8(m1)), word, length);
  return hit;
}

// Filters from `at` while 32 places fit before last, 64 a step while they
// fit; returns the first hit, or null with `at` where the narrower steps go on.
PROGRAM_AVX2 const char* findWide(const char*& at, const char* last, const char* word, long length,
                                   long rare1, long rare2) {
  const __m256i v1 = _mm256_set1_epi8(word[rare1]), v2 = _mm256_set1_epi8(word[rare2]);
  while (last - at >= 63) {
    const char* hit = wordIn64(at, pairsAt(at, rare1, rare2, v1, v2),
                               pairsAt(at + 32, rare1, rare2, v1, v2), word, length);
    if (hit != nullptr) return hit;
    at += 64;
  }
  if (last - at >= 31) {
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(pairsAt(at, rare1, rare2, v1, v2)));
    if (const char* hit = firstWord(at, bits, word, length)) return hit;
    at += 32;
  }
  return nullptr;
}

// findWide that also counts the LFs from `at` up to the hit, or up to where
// it leaves `at`, into lines.
PROGRAM_AVX2 const char* findCountingWide(const char*& at, const char* last, const char* word,
                                           long length, long rare1, long rare2, std::int64_t& lines) {
  const __m256i v1 = _mm256_set1_epi8(word[rare1]), v2 = _mm256_set1_epi8(word[rare2]);
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  while (last - at >= 63) {
    long steps = (last - at + 1) / 64;
    if (steps > program::lineEndSumSteps) steps = program::lineEndSumSteps;
    __m256i s0 = zero, s1 = zero;
    const char* hit = nullptr;
    for (long i = 0; i < steps; ++i, at += 64) {
      hit = wordIn64(at, pairsAt(at, rare1, rare2, v1, v2), pairsAt(at + 32, rare1, rare2, v1, v2),
                     word, length);
      if (hit != nullptr) break;
      program::addLineEnds64(at, lf, s0, s1);
    }
    lines += program::lineEndSum(s0, s1);
    if (hit != nullptr) {
      // The LFs of the hit's block that come before it.
      const long k = hit - at;
      if (k >= 32) {
        lines += __builtin_popcount(program::lineEndBits32(at, lf));
        const unsigned below = program::lineEndBits32(at + 32, lf) & ((1u << (k - 32)) - 1u);
        lines += __builtin_popcount(below);
      } else {
        lines += __builtin_popcount(program::lineEndBits32(at, lf) & ((1u << k) - 1u));
      }
      return hit;
    }
  }
  return nullptr;
}

#endif

}  // namespace

word_finder::word_finder(const vorn::ch_range& word, program::scan_width width)
    : word_(word.begin),
      length_(word.end - word.begin),
      rare1_(0),
      rare2_(0),
      width_(program::usableScan(width)) {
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
#ifdef PROGRAM_SCAN_SSE2
  if (width_ != program::scan_width::plain) {
    // Both loads of a step stay inside [begin, end): the highest byte read is
    // last + 15 + max(rare1_, rare2_) <= end - 1 (last + 31 + ... for 32 places).
#ifdef PROGRAM_SCAN_AVX2
    if (width_ == program::scan_width::avx2) {
      const char* hit = findWide(at, last, word_, length_, rare1_, rare2_);
      if (hit != nullptr) return hit;
    }
#endif
    const __m128i v1 = _mm_set1_epi8(b1), v2 = _mm_set1_epi8(b2);
    while (last - at >= 15) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare1_));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare2_));
      const unsigned bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
      if (const char* hit = firstWord(at, bits, word_, length_)) return hit;
      at += 16;
    }
    for (; at <= last; ++at)
      if (at[rare1_] == b1 && at[rare2_] == b2 && wordAt(at, word_, length_)) return at;
    return nullptr;
  }
#endif
  // The rarest byte found by memchr, then the other one and the whole word.
  while (at <= last) {
    const char* r = static_cast<const char*>(
        std::memchr(at + rare1_, b1, static_cast<size_t>(last - at) + 1));
    if (r == nullptr) return nullptr;
    const char* candidate = r - rare1_;
    if (candidate[rare2_] == b2 && wordAt(candidate, word_, length_)) return candidate;
    at = candidate + 1;
  }
  return nullptr;
}

const char* word_finder::findCounting(const char* begin, const char* end, std::int64_t& lines) const {
  const char* from = begin;
#ifdef PROGRAM_SCAN_AVX2
  if (width_ == program::scan_width::avx2 && length_ >= 2 && end - begin >= length_) {
    const char* hit = findCountingWide(from, end - length_, word_, length_, rare1_, rare2_, lines);
    if (hit != nullptr) return hit;
  }
#endif
  const char* hit = find(from, end);
  lines += program::countLineEnds(from, hit != nullptr ? hit : end, width_);
  return hit;
}

const char* word_finder::lineStart(const char* begin, const char* end) const {
  const char* lf = program::lastLineEnd(begin, end, width_);
  return lf != nullptr ? lf + 1 : begin;
}

}  // namespace wordscan
