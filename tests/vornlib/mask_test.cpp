/*
 * Checks wildcard masks from three sides: the result of match, the compiled form behind it, and
 * the heap calls it makes. Table tests hand their rows to one fixture helper, which compiles each
 * pattern in the fixture's pool and matches one name. The compiled-form tests look straight into
 * entries, segments and pieces, so a change of that layout breaks them even if matching stays
 * right. A random test compares the mask with a simple, slower matcher written here.
 */
#include <vorn/mask>

#include <gtest/gtest.h>

#include "heap_count.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The range only points into s and takes its length from size(), so NUL bytes stay in. A temporary
// string lasts until the end of the full expression, which is long enough for a match call or for
// building a mask that copies its pattern.
vorn::ch_range range(const std::string& s) { return vorn::ch_range(s.data(), s.data() + s.size()); }

std::string printable(const std::string& s) {
  std::string out;
  static const char digits[] = "0123456789abcdef";
  // Reading the bytes as unsigned keeps the shift in range for digits: 0xe9 gives the indexes 14
  // and 9 and prints as \xe9.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return "'" + out + "'";
}

struct MatchCase {
  std::string pattern;
  std::string name;
  bool expected;
};

class MaskTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so a fresh pool. Masks local to a test body are gone before
  // the pool is.
  vorn::mem_pool pool{2048, 4};

  void expectAll(const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
      vorn::mask m(pool, range(c.pattern));
      EXPECT_EQ(m.match(range(c.name)), c.expected)
          << "pattern " << printable(c.pattern) << " name " << printable(c.name);
    }
  }
};

TEST_F(MaskTest, WorkedExamples) {
  // Literal runs on both sides of a star may not share bytes: "ab*ba" needs four, so "aba" fails
  // and "abba" passes. An empty pattern accepts every name, a star also crosses backslashes, and a
  // final lone backslash stands for itself.
  expectAll({
      {"*.cpp", "main.cpp", true},
      {"*.cpp", ".cpp", true},
      {"*.cpp", "main.cpp.bak", false},
      {"*.cpp", "main.CPP", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"???", "abc", true},
      {"???", "abcd", false},
      {"*", "", true},
      {"", "xyz", true},
      {"", "", true},
      {"abc*", "abc", true},
      {"abc*", "abcdef", true},
      {"abc*", "xabc", false},
      {"*abc", "xxabc", true},
      {"*abc", "abcx", false},
      {"a**b", "ab", true},
      {"a**b", "axyb", true},
      {"*?", "", false},
      {"*?", "x", true},
      {"?*", "x", true},
      {"a*?", "a", false},
      {"a*?", "ab", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "abcbc", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"*ab*ab", "xabyab", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "?", true},
      {"\\\\", "\\", true},
      {"a\\", "a\\", true},
      {"a\\", "a", false},
      {"src\\\\*.c", "src\\main.c", true},
      {"src\\\\*.c", "src\\sub\\main.c", true},
  });
}

TEST_F(MaskTest, OnlyStarsMatchEverythingOnlyQuestionMarksFixLength) {
  // The last name is given with its length, since a plain literal would end at the NUL and become
  // an empty string.
  const std::vector<std::string> names = {"", "a", "ab", "abc", "abcd", std::string("\0\xff", 2)};
  std::vector<MatchCase> cases;
  for (const char* stars : {"*", "**", "*****"})
    for (const std::string& name : names) cases.push_back({stars, name, true});
  for (const std::string& name : names) {
    cases.push_back({"?", name, name.size() == 1});
    cases.push_back({"???", name, name.size() == 3});
  }
  expectAll(cases);
}

TEST_F(MaskTest, NulAndHighBytesCompareAsPlainBytes) {
  // Built by count, because appending "\0" as a literal would add nothing.
  const std::string nul(1, '\0');
  expectAll({
      {"a" + nul + "b", "a" + nul + "b", true},
      {"a" + nul + "b", "a", false},
      {"a" + nul + "b", "a" + nul + "c", false},
      {"*" + nul, "xyz" + nul, true},
      {nul + "*", "xyz" + nul, false},
      {"?", nul, true},
      {"?", "\x80", true},
      {"?", "\xff", true},
      {"*\xe9*", "caf\xe9s", true},
      {"*\xe9*", "cafe", false},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xc3\xa9", "\xc3\xa8", false},
      {"\\\xff", "\xff", true},
      {"a?c", std::string("a\0c", 3), true},
      {"*\x80\x81*\xfe", "\x80\x80\x81\x7f\xfe", true},
  });
}

TEST_F(MaskTest, PatternKeepsTheBytesItWasGiven) {
  // A doubled backslash, an escaped NUL and a final lone backslash.
  const std::string given = std::string("src\\\\*.c\\") + '\0' + "\xff\\";
  vorn::mask m(pool, range(given));
  const vorn::text& t = *m.pattern();
  EXPECT_EQ(std::string(t.buf, t.buf + t.length), given);

  vorn::sh_ptr<vorn::mask> held = vorn::newMask(pool, range(given));
  EXPECT_EQ(std::string(held->pattern()->buf, held->pattern()->buf + held->pattern()->length),
            given);
  // The backslash before the NUL only escapes it, so the name has none there. The next name does
  // have one, and must fail although the stored pattern contains that byte.
  EXPECT_TRUE(held->match(range(std::string("src\\x.c") + '\0' + "\xff\\")));
  EXPECT_FALSE(held->match(range(std::string("src\\x.c\\") + '\0' + "\xff\\")));
}

TEST_F(MaskTest, CompiledForm) {
  vorn::mask m(pool, range("a?c*\\*x*"));
  ASSERT_EQ(m.entries.size(), 4u);
  ASSERT_NE(m.entries[0], nullptr);
  EXPECT_EQ(m.entries[1], nullptr);
  ASSERT_NE(m.entries[2], nullptr);
  EXPECT_EQ(m.entries[3], nullptr);
  EXPECT_EQ(m.minLength, 5);

  // Pieces point into the mask's own copy of the pattern, so subtracting its start gives the index
  // of a piece.
  const char* base = m.pattern()->buf;
  struct Expected {
    int offset;
    int begin;  // index into the pattern copy
    std::string bytes;
  };
  const auto checkPieces = [&](const vorn::mask::segment& seg, const std::vector<Expected>& want) {
    // A failed ASSERT leaves only this lambda, which is enough to keep the loop from indexing past
    // the shorter list.
    ASSERT_EQ(seg.pieces.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const vorn::mask::piece& p = seg.pieces[i];
      EXPECT_EQ(p.offset, want[i].offset) << "piece " << i;
      EXPECT_EQ(p.begin - base, want[i].begin) << "piece " << i;
      EXPECT_EQ(std::string(p.begin, p.end), want[i].bytes) << "piece " << i;
    }
  };
  // A '?' adds to the length but makes no piece. It shows only as the gap between offset 0 of "a"
  // and offset 2 of "c".
  EXPECT_EQ(m.entries[0]->length, 3);
  checkPieces(*m.entries[0], {{0, 0, "a"}, {2, 2, "c"}});
  EXPECT_EQ(m.entries[2]->length, 2);
  // The piece begins at index 5, just past the backslash at 4, while its offset within the segment
  // is 0.
  checkPieces(*m.entries[2], {{0, 5, "*x"}});
  EXPECT_EQ(m.segments.size(), 2u);
}

TEST_F(MaskTest, CompiledFormOfEmptyAndStarRuns) {
  vorn::mask empty(pool, range(""));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.minLength, 0);

  // Each run of stars folds into one null entry, so six pattern bytes give three entries.
  vorn::mask stars(pool, range("***a**"));
  ASSERT_EQ(stars.entries.size(), 3u);
  EXPECT_EQ(stars.entries[0], nullptr);
  ASSERT_NE(stars.entries[1], nullptr);
  EXPECT_EQ(stars.entries[1]->length, 1);
  EXPECT_EQ(stars.entries[2], nullptr);

  // Escapes start pieces of their own; bytes after an escape extend it.
  vorn::mask esc(pool, range("ab\\cd\\e?f"));
  ASSERT_EQ(esc.entries.size(), 1u);
  const vorn::mask::segment& seg = *esc.entries[0];
  // The length counts matched bytes, not pattern bytes: 2 for "ab", 2 for "cd", 1 for "e", 1 for
  // '?' and 1 for "f". A piece is one unbroken span of the pattern, so a skipped backslash has to
  // end it.
  EXPECT_EQ(seg.length, 7);
  ASSERT_EQ(seg.pieces.size(), 4u);
  EXPECT_EQ(std::string(seg.pieces[0].begin, seg.pieces[0].end), "ab");
  EXPECT_EQ(std::string(seg.pieces[1].begin, seg.pieces[1].end), "cd");
  EXPECT_EQ(seg.pieces[1].offset, 2);
  EXPECT_EQ(std::string(seg.pieces[2].begin, seg.pieces[2].end), "e");
  EXPECT_EQ(seg.pieces[2].offset, 4);
  EXPECT_EQ(std::string(seg.pieces[3].begin, seg.pieces[3].end), "f");
  EXPECT_EQ(seg.pieces[3].offset, 6);
}

// Reference: plain dynamic-programming wildcard matching over the same
// tokens ('\' escapes the next byte, a final lone '\' is literal); the
// empty pattern matches every name.
bool referenceMatch(const std::string& pattern, const std::string& name) {
  // Without this return an empty token list would match the empty name only.
  if (pattern.empty()) return true;
  enum Kind { literal, any, star };
  struct Token {
    Kind kind;
    char byte;
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*')
      tokens.push_back({star, 0});
    else if (c == '?')
      tokens.push_back({any, 0});
    else if (c == '\\' && i + 1 < pattern.size())
      tokens.push_back({literal, pattern[++i]});
    else
      tokens.push_back({literal, c});
  }
  // can[j]: tokens[0, i) match name[0, j).
  std::vector<char> can(name.size() + 1, 0), next(name.size() + 1, 0);
  // Before any token is used, only the empty prefix of the name is matched.
  can[0] = 1;
  // For "a*b" against "ab" the rows run 100, 010 after 'a', 011 after the star and 001 after 'b';
  // the last cell is set, so the name matches.
  for (const Token& t : tokens) {
    // After the swap next holds an older row, and the literal branch only ever writes ones, so
    // stale ones would survive.
    std::fill(next.begin(), next.end(), 0);
    // j must ascend: a star either matches nothing, can[j], or takes one more byte, next[j - 1],
    // which has to be final by then.
    for (size_t j = 0; j <= name.size(); ++j) {
      if (t.kind == star)
        next[j] = can[j] || (j > 0 && next[j - 1]);
      else if (j > 0 && can[j - 1] && (t.kind == any || name[j - 1] == t.byte))
        next[j] = 1;
    }
    can.swap(next);
  }
  return can[name.size()] != 0;
}

TEST_F(MaskTest, AgreesWithReferenceMatcherOnRandomInput) {
  // The seed fixes the engine's output, but the standard leaves the algorithm of
  // uniform_int_distribution open, so a run repeats exactly only with the same standard library.
  const std::uint32_t seed = 20240601u;
  std::mt19937 rng(seed);
  // Few distinct bytes, so that matches are frequent; the special bytes
  // also appear in names.
  const char patternBytes[] = {'a', 'b', '*', '*', '?', '\\', '\0', '\x80', '\xff'};
  const char nameBytes[] = {'a', 'b', 'a', '\0', '\x80', '\xfe', '\xff', '*', '?', '\\'};
  const auto randomString = [&](const char* bytes, size_t count, size_t maxLen) {
    // Both bounds are inclusive, so empty patterns and names turn up too.
    std::string s(std::uniform_int_distribution<size_t>(0, maxLen)(rng), '\0');
    for (char& c : s) c = bytes[std::uniform_int_distribution<size_t>(0, count - 1)(rng)];
    return s;
  };

  // A name built from the pattern itself (stars and '?' filled at random,
  // then maybe one byte changed), so that long patterns get matches too.
  const auto nameFromPattern = [&](const std::string& pattern) {
    std::string s;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '*')
        s += randomString(nameBytes, sizeof nameBytes, 3);
      else if (c == '?')
        s += nameBytes[rng() % sizeof nameBytes];
      else if (c == '\\' && i + 1 < pattern.size())
        s += pattern[++i];
      else
        s += c;
    }
    // Until here the name matches its pattern by construction. One time in three a byte is
    // redrawn, possibly to the same value, which gives near misses.
    if (!s.empty() && rng() % 3 == 0) s[rng() % s.size()] = nameBytes[rng() % sizeof nameBytes];
    return s;
  };

  int matches = 0;
  int failures = 0;
  // Up to 200000 comparisons. The limit is tested between rounds only, so a round begun with 9
  // failures can still end with 19.
  for (int round = 0; round < 20000 && failures < 10; ++round) {
    const std::string pattern = randomString(patternBytes, sizeof patternBytes, 9);
    vorn::mask m(pool, range(pattern));
    for (int k = 0; k < 10; ++k) {
      // Even k draws an unrelated name of up to 12 bytes, odd k derives one from the pattern.
      const std::string name =
          k % 2 == 0 ? randomString(nameBytes, sizeof nameBytes, 12) : nameFromPattern(pattern);
      const bool want = referenceMatch(pattern, name);
      matches += want;
      if (m.match(range(name)) != want) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << " pattern " << printable(pattern) << " name "
                      << printable(name) << " expected " << want;
      }
    }
  }
  // The input must exercise both outcomes to mean anything.
  EXPECT_GT(matches, 5000);
}

TEST_F(MaskTest, MatchingAllocatesNothing) {
  const std::string patterns[] = {"", "*", "*.cpp", "a?c*\\*x*", "*src*inc*", "???*\\?"};
  const std::string name(4000, 'x');
  // The last name has 8003 bytes, so a match that copied the name or kept a record per byte would
  // be likely to show up as a heap call.
  const std::string names[] = {"", "a.cpp", "abc*x", "vornlib/src/inc/text.cpp", name + "src" + name};
  for (const std::string& pattern : patterns) {
    vorn::mask m(pool, range(pattern));
    // Counted after the mask is built, since compiling may allocate. The names exist already and
    // range only makes pointers, so nothing but match can move the count.
    const std::size_t before = vorn_test::heapAllocations();
    for (const std::string& n : names) m.match(range(n));
    EXPECT_EQ(vorn_test::heapAllocations(), before) << "pattern " << printable(pattern);
  }
}

}  // namespace
