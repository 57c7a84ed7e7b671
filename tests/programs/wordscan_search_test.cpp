// The in-buffer search of wordscan against the plain one: every line read
// with the buffered reader and searched on its own, at every scan width the
// processor has.
#include <wordscan/search>

#include <vorn/buf_io>
#include <vorn/mem_pool>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using hits = std::vector<std::pair<long long, std::string>>;

// Gives its bytes in reads of at most `most` bytes (1 to most, at random),
// then fails once when `failAtEnd`, then gives 0.
class piece_source : public vorn::readable {
 public:
  piece_source(std::string bytes, int most, unsigned seed, bool failAtEnd = false)
      : bytes_(std::move(bytes)), most_(most), rng_(seed), failAtEnd_(failAtEnd) {}

  int read(void* buffer, int size) override {
    if (at_ == bytes_.size()) {
      if (!failAtEnd_) return 0;
      failAtEnd_ = false;
      return -1;
    }
    int n = std::uniform_int_distribution<int>(1, std::max(1, most_))(rng_);
    n = std::min({n, size, static_cast<int>(bytes_.size() - at_)});
    bytes_.copy(static_cast<char*>(buffer), static_cast<size_t>(n), at_);
    at_ += static_cast<size_t>(n);
    return n;
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }

 protected:
  std::string bytes_;
  size_t at_ = 0;

 private:
  int most_;
  std::mt19937 rng_;
  bool failAtEnd_;
};

// The same, able to go back as a file can; counts how often it went back.
class seekable_source : public piece_source {
 public:
  using piece_source::piece_source;
  std::int64_t seekOrThrow(std::int64_t offset, int whence) {
    EXPECT_EQ(whence, 0);
    EXPECT_LE(static_cast<size_t>(offset), at_);
    at_ = static_cast<size_t>(offset);
    ++backs;
    return offset;
  }
  int backs = 0;
};

hits plainSearch(vorn::mem_pool& pool, const std::string& data, const std::string& word) {
  hits found;
  piece_source src(data, 1 << 20, 1);
  vorn::buf_reader reader(pool, &src, 65536);
  vorn::sh_ptr<vorn::text> line = vorn::newText(pool, "");
  const vorn::ch_range w(word.data(), word.data() + word.size());
  for (long long n = 1; reader.readLine(line, true); ++n)
    if (line->find(w) != line->buf + line->length) found.emplace_back(n, std::string(line->buf, line->length));
  return found;
}

template <class Source>
hits bufferSearch(vorn::mem_pool& pool, Source& src, int bufSize, const std::string& word,
                  program::scan_width width = program::widestScan(), int* carried = nullptr) {
  hits found;
  const wordscan::word_finder finder(vorn::ch_range(word.data(), word.data() + word.size()), width);
  std::vector<char> buf(static_cast<size_t>(bufSize));
  vorn::sh_ptr<vorn::text> carry = vorn::newText(pool, "");
  wordscan::scanHits(src, buf.data(), bufSize, carry, finder, [&](std::int64_t n, const vorn::ch_range& l) {
    found.emplace_back(n, std::string(l.begin, l.end));
  });
  if (carried) *carried = carry->capacity;
  return found;
}

// Random bytes of a few kinds, so that the word, CR and LF meet often; the
// share of LF sets how long the lines are.
std::string randomData(std::mt19937& rng, size_t size, double lf) {
  const std::string kinds = "aab \r";
  std::string data;
  std::uniform_real_distribution<double> coin(0, 1);
  for (size_t i = 0; i < size; ++i)
    data += coin(rng) < lf ? '\n' : kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(rng)];
  return data;
}

std::string widthName(program::scan_width w) {
  return w == program::scan_width::plain ? "plain" : w == program::scan_width::sse2 ? "sse2" : "avx2";
}

// The widths the processor has, the narrowest first.
std::vector<program::scan_width> usableWidths() {
  std::vector<program::scan_width> widths;
  for (auto w : {program::scan_width::plain, program::scan_width::sse2, program::scan_width::avx2})
    if (w <= program::widestScan()) widths.push_back(w);
  return widths;
}

class WordscanSearchWidths : public testing::TestWithParam<program::scan_width> {
 protected:
  void SetUp() override {
    if (GetParam() > program::widestScan()) GTEST_SKIP() << "the processor lacks this scan";
  }
};

TEST_P(WordscanSearchWidths, FindsWhatTheLineByLineSearchFindsAcrossManyBufferBoundaries) {
  vorn::mem_pool pool(2048, 4);
  const std::vector<std::string> words = {"a", "ab", "ba", "b a", "b\r", "\r", "\n", "a\nb", "\r\n",
                                          "", "aab", "abab", "a\rb", "baab a", "aaaaaaaaaaaaaaaaaaab",
                                          "a b ab a\rbb aa b"};
  std::mt19937 rng(12);
  for (int round = 0; round < 60; ++round) {
    const double lf = round % 3 == 0 ? 0.002 : (round % 3 == 1 ? 0.05 : 0.3);
    std::string data = randomData(rng, round % 5 == 0 ? 200000 : 3000, lf);
    if (round % 2 == 1) data += '\n';
    const int bufSize = std::uniform_int_distribution<int>(1, round % 4 == 0 ? 70000 : 40)(rng);
    const int most = std::uniform_int_distribution<int>(1, bufSize)(rng);
    for (const std::string& word : words) {
      SCOPED_TRACE(widthName(GetParam()) + ", round " + std::to_string(round) + ", word '" + word +
                   "', buffer " + std::to_string(bufSize) + ", reads of at most " + std::to_string(most));
      const hits expected = plainSearch(pool, data, word);
      piece_source src(data, most, static_cast<unsigned>(round));
      ASSERT_EQ(bufferSearch(pool, src, bufSize, word, GetParam()), expected);
      // A source that can go back keeps only the end of a long line without the word.
      seekable_source back(data, most, static_cast<unsigned>(round));
      ASSERT_EQ(bufferSearch(pool, back, bufSize, word, GetParam()), expected);
    }
  }
}

// The wide counts add LFs up in byte sums: more LFs before a hit than a
// byte holds, in one buffer and across two, for a word the filter passes
// and for one byte found alone.
TEST_P(WordscanSearchWidths, CountsMoreLineEndsBeforeAHitThanAByteSumHolds) {
  vorn::mem_pool pool(2048, 4);
  for (const long lfs : {5000L, 20000L, 60000L}) {
    const std::string data = std::string(static_cast<size_t>(lfs), '\n') + "word\n" +
                             std::string(static_cast<size_t>(lfs), '\n') + "a word";
    const hits expected{{lfs + 1, "word"}, {2 * lfs + 2, "a word"}};
    for (const std::string word : {"word", "d"}) {
      piece_source src(data, 1 << 20, 1);
      EXPECT_EQ(bufferSearch(pool, src, 65536, word, GetParam()), expected)
          << widthName(GetParam()) << ", " << lfs << " LFs, word '" << word << "'";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, WordscanSearchWidths,
                         testing::Values(program::scan_width::plain, program::scan_width::sse2,
                                         program::scan_width::avx2),
                         [](const testing::TestParamInfo<program::scan_width>& info) {
                           return widthName(info.param);
                         });

struct fixture_case {
  std::string data;
  std::string word;
  hits expected;
};

class WordscanSearchCases : public testing::TestWithParam<fixture_case> {};

TEST_P(WordscanSearchCases, GivesTheSameLinesWhateverTheBufferSize) {
  vorn::mem_pool pool(2048, 4);
  const fixture_case& c = GetParam();
  for (const program::scan_width width : usableWidths()) {
    for (int bufSize = 1; bufSize <= 24; ++bufSize) {
      SCOPED_TRACE(widthName(width) + ", buffer " + std::to_string(bufSize));
      piece_source src(c.data, bufSize, 3);
      EXPECT_EQ(bufferSearch(pool, src, bufSize, c.word, width), c.expected);
      seekable_source back(c.data, bufSize, 3);
      EXPECT_EQ(bufferSearch(pool, back, bufSize, c.word, width), c.expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordscanSearchCases,
    testing::Values(
        // CR before LF goes, also when the LF opens the next buffer; any other CR stays.
        fixture_case{"one word\r\nno\r\nword\rhere\r\n", "word", {{1, "one word"}, {3, "word\rhere"}}},
        // A word that needs the line's last CR, or holds an LF, never matches.
        fixture_case{"abc\r\nabc\r\n", "c\r", {}},
        fixture_case{"ab\r\r\n", "b\r", {{1, "ab\r"}}},
        fixture_case{"ab\ncd\n", "b\nc", {}},
        fixture_case{"ab\ncd\n", "\n", {}},
        // A last line without LF is numbered and keeps a CR at its end.
        fixture_case{"\n\nx word\r", "word", {{3, "x word\r"}}},
        fixture_case{"\n\nx word\r", "d\r", {{3, "x word\r"}}},
        // The empty word never matches; a line is given once for many hits.
        fixture_case{"a\n\nb\n", "", {}},
        fixture_case{"aaaa\naa", "a", {{1, "aaaa"}, {2, "aa"}}},
        // A line much longer than the buffer, the word at its very end.
        fixture_case{std::string(100, 'x') + "needle\n" + std::string(50, 'y') + "needle", "needle",
                     {{1, std::string(100, 'x') + "needle"}, {2, std::string(50, 'y') + "needle"}}},
        // Long lines: the word lost to a CR at the line's end, a CR in the
        // word that stays, the word after a long line without it.
        fixture_case{std::string(120, 'x') + "ab\r\n" + std::string(90, 'y') + "ab\rc\n", "ab\r",
                     {{2, std::string(90, 'y') + "ab\rc"}}},
        fixture_case{std::string(200, 'x') + "\n" + std::string(70, 'z') + "\nneedle\n", "needle",
                     {{3, "needle"}}}));

TEST(WordscanSearch, ALongLineWithoutTheWordKeepsOnlyItsEndAndOneWithItIsReadAgain) {
  vorn::mem_pool pool(2048, 4);
  const std::string line(1 << 20, 'x');
  for (const bool withWord : {false, true}) {
    const std::string data = "needle\n" + line + (withWord ? "needle" : "") + "\nneedle";
    hits expected{{1, "needle"}, {3, "needle"}};
    if (withWord) expected.insert(expected.begin() + 1, {2, line + "needle"});
    seekable_source src(data, 64, 5);
    int carried = 0;
    EXPECT_EQ(bufferSearch(pool, src, 64, "needle", program::widestScan(), &carried), expected) << withWord;
    EXPECT_EQ(src.backs, withWord ? 1 : 0);
    if (!withWord) {
      EXPECT_LT(carried, 1024);
    }
  }
}

TEST(WordscanSearch, EndsAtTheFirstFailedReadWithTheLinesBeforeIt) {
  vorn::mem_pool pool(2048, 4);
  piece_source src("a word\nno\nword, unfinished", 5, 4, true);
  EXPECT_EQ(bufferSearch(pool, src, 8, "word"), (hits{{1, "a word"}, {3, "word, unfinished"}}));
}

}  // namespace
