/*
 * Checks the growable text and the range and byte functions it works with against results worked
 * out by hand or given by the standard library. The text cases make their texts in a fixture's
 * pool and then look straight at length, capacity and buffer, because growth, terminator and
 * aliasing errors show there first. Growth limits are tested through the bare capacity calculation
 * and through texts with falsified fields, so no test needs gigabytes of memory. The last cases
 * compare the raw searches with std::string over many small inputs.
 */
#include <vorn/text>

#include <gtest/gtest.h>

#include "support/texts.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using vorn_test::str;

class Text : public testing::Test {
 protected:
  // Outlives the texts made from it: they are locals of a test body and go before the fixture
  // does.
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::text> make(const char* s) { return vorn::newText(pool, s); }
};

TEST_F(Text, EmptyTextHasRoomForATerminatorOnly) {
  auto t = make("");
  EXPECT_EQ(t->length, 0);
  EXPECT_EQ(t->capacity, 1);
  EXPECT_STREQ(t->cStr(), "");
}

// cStr writes its NUL at index 5 and leaves length at 5, so the next append puts 'f' on that same
// byte. Had the NUL been counted, the range would hold it between 'e' and 'f'.
TEST_F(Text, CStrTerminatesWithoutCountingAndAppendOverwritesTheNul) {
  auto t = make("ab");
  t->append(vorn::ch_range("cd")).append('e');
  EXPECT_STREQ(t->cStr(), "abcde");
  EXPECT_EQ(t->length, 5);
  t->append('f');
  EXPECT_EQ(str(t->range()), "abcdef");
}

// One byte is added for the terminator before comparing. From capacity 10, reserve 9 needs 10 and
// fits, 10 needs 11 and doubles to 20, and 30 needs 31, which is more than the doubled 20 and is
// taken exactly.
TEST_F(Text, ReserveDoublesOrTakesExactlyWhatIsNeeded) {
  struct Case {
    int reserve;
    int capacity;
  };
  // A text of 9 bytes has capacity 10.
  const Case cases[] = {{9, 10}, {10, 20}, {19, 20}, {30, 31}};
  for (const Case& c : cases) {
    auto t = make("123456789");
    t->reserve(c.reserve);
    EXPECT_EQ(t->capacity, c.capacity) << "reserve " << c.reserve;
    EXPECT_EQ(str(t->range()), "123456789");
  }
}

TEST(TextGrowth, DoublesUpToTheLargestIntAndNoFurther) {
  struct Case {
    int capacity;
    long long needed;  // bytes to hold, the terminator not counted
    int grown;
  };
  // The result is the larger of twice the capacity and needed + 1, capped at INT_MAX. Zero
  // capacity shows why the need must count: doubling it gives zero, yet the terminator takes a
  // byte.
  const Case cases[] = {
      {10, 10, 20},
      {10, 30, 31},
      {0, 0, 1},
      // Doubling 1 GiB and more would pass INT_MAX: the cap holds instead.
      {1 << 30, 1 << 30, INT_MAX},
      {(1 << 30) + 1, (1 << 30) + 1, INT_MAX},
      {INT_MAX - 1, INT_MAX - 1, INT_MAX},
      // A need of 2 GiB and more, which an int length would wrap negative.
      {1 << 30, INT_MAX - 1LL, INT_MAX},
      {1, INT_MAX - 1LL, INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::text::grownCapacity(c.capacity, c.needed), c.grown)
        << c.capacity << " for " << c.needed;
  }
  // INT_MAX bytes plus a terminator is one more than an int capacity can express, so these needs
  // throw whatever the present capacity is.
  for (long long needed : {static_cast<long long>(INT_MAX), INT_MAX + 1LL, 3LL << 30, 1LL << 40}) {
    EXPECT_THROW(vorn::text::grownCapacity(INT_MAX, needed), std::length_error) << needed;
    EXPECT_THROW(vorn::text::grownCapacity(16, needed), std::length_error) << needed;
  }
}

TEST_F(Text, GrowthPastTheLargestIntThrowsAndLeavesTheTextAsItWas) {
  // A text that claims to be nearly full at the cap; the claim is taken back
  // before the text goes, since its buffer is a small one.
  auto t = make("abc");
  char* const buf = t->buf;
  const int capacity = t->capacity;
  struct Step {
    const char* name;
    void (*grow)(vorn::text&);
  };
  // From a length of INT_MAX - 1, the one-byte append already asks for INT_MAX bytes and a
  // terminator, one too many. The others ask for at least as much. The lambdas capture nothing, so
  // they convert to the plain function pointer in Step.
  const Step steps[] = {
      {"byte", [](vorn::text& x) { x.append('z'); }},
      {"range", [](vorn::text& x) { x.append(vorn::ch_range("0123456789")); }},
      {"reserve", [](vorn::text& x) { x.reserve(INT_MAX); }},
      {"resize", [](vorn::text& x) { x.resize(INT_MAX); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    t->capacity = INT_MAX;
    t->length = INT_MAX - 1;
    EXPECT_THROW(s.grow(*t), std::length_error);
    // Buffer, capacity and length must all be unchanged, so the limit has to be checked before any
    // of them is written.
    EXPECT_EQ(t->buf, buf);
    EXPECT_EQ(t->capacity, INT_MAX);
    EXPECT_EQ(t->length, INT_MAX - 1);
    t->capacity = capacity;
    t->length = 3;
  }
  // A range that would take the length past the cap from far below it.
  t->capacity = 1 << 30;
  t->length = (1 << 30) - 1;
  // Its bytes are never reached: the growth fails first.
  static const char many[16] = {};
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(many);
  // The range is 2^30 + 1 bytes long, which added to the length of 2^30 - 1 makes 2^31, just past
  // INT_MAX. The end is computed as an integer because pointer arithmetic may not leave the
  // 16-byte array.
  const vorn::ch_range huge(many, reinterpret_cast<const char*>(from + (INT_MAX - t->length) + 1));
  EXPECT_THROW(t->append(huge), std::length_error);
  EXPECT_EQ(t->length, (1 << 30) - 1);
  EXPECT_EQ(t->buf, buf);
  t->capacity = capacity;
  t->length = 3;
  EXPECT_EQ(str(t->range()), "abc");
}

TEST_F(Text, AppendingItsOwnBytesWorksWhenTheTextGrows) {
  auto t = make("abcd");
  t << *t;
  EXPECT_EQ(str(t->range()), "abcdabcd");
  // Bytes 2 to 5 of "abcdabcd" are "cdab". The 12 bytes and terminator exceed the capacity of 10,
  // so the source lies in the very buffer being replaced and must stay readable until it is
  // copied.
  t->append(vorn::ch_range(t->buf + 2, t->buf + 6));
  EXPECT_EQ(str(t->range()), "abcdabcdcdab");
  // Long enough to leave the small blocks: the grown buffer is a new block.
  for (int i = 0; i < 10; ++i) t << *t;
  EXPECT_EQ(t->length, 12 << 10);
  for (int i = 0; i < t->length; i += 12) ASSERT_EQ(std::string(t->buf + i, 12), "abcdabcdcdab") << i;
  // Without growth, too.
  auto u = make("xy");
  // Makes room for 11 bytes beforehand, so the 4 bytes of the result fit and the buffer stays
  // where it is.
  u->reserve(10);
  u << *u;
  EXPECT_EQ(str(u->range()), "xyxy");
}

TEST_F(Text, AssignResizeAndSelfAssign) {
  auto t = make("hello world");
  t->assign(t->range());
  EXPECT_EQ(str(t->range()), "hello world");
  t->assign("bye");
  EXPECT_EQ(str(t->range()), "bye");
  t->resize(2);
  EXPECT_EQ(str(t->range()), "by");
  EXPECT_EQ(t->capacity, 12);  // shrinking keeps the capacity
}

// A miss gives the end of the text, not null, and an empty needle counts as a miss in both
// directions. Matches may overlap: "aXa" is found at 0 and at 2.
TEST_F(Text, SearchesReturnTheEndWhenNothingIsFound) {
  auto t = make("aXaXa");
  const char* end = t->buf + t->length;
  EXPECT_EQ(t->find('X') - t->buf, 1);
  EXPECT_EQ(t->rfind('X') - t->buf, 3);
  EXPECT_EQ(t->find('z'), end);
  EXPECT_EQ(t->rfind('z'), end);
  EXPECT_EQ(t->find("aXa") - t->buf, 0);
  EXPECT_EQ(t->rfind("aXa") - t->buf, 2);
  EXPECT_EQ(t->find(""), end);
  EXPECT_EQ(t->rfind(""), end);
  EXPECT_EQ(t->find("aXaXaX"), end);
}

TEST_F(Text, StartsWithAndEndsWith) {
  auto t = make("prefix.suffix");
  EXPECT_TRUE(t->startsWith("prefix"));
  EXPECT_TRUE(t->endsWith(".suffix"));
  EXPECT_TRUE(t->startsWith(""));
  EXPECT_TRUE(t->endsWith(""));
  EXPECT_FALSE(t->startsWith("suffix"));
  EXPECT_FALSE(t->endsWith("prefix.suffix!"));
}

TEST_F(Text, NumberAppendsChainLeftToRight) {
  auto t = make("");
  t << -5 << 7u;
  EXPECT_EQ(str(t->range()), "-57");
  t << ' ' << -2147483647L - 1 << " " << 18446744073709551615UL << vorn::ch_range("!") << *make("x") << make("y");
  EXPECT_EQ(str(t->range()), "-57 -2147483648 18446744073709551615!xy");
}

// Numbers leave as printf's decimal forms give them, at every width's ends.
TEST_F(Text, NumbersAreWrittenAsTheirDecimalForms) {
  const long long signedCases[] = {0, 9, 10, -1, -10, 1234567890123LL, LLONG_MAX, LLONG_MIN};
  for (long long v : signedCases) {
    // The longest value, LLONG_MIN, takes 20 characters and a NUL.
    char want[32];
    std::snprintf(want, sizeof want, "%lld", v);
    auto t = make("");
    t << v;
    EXPECT_EQ(str(t->range()), want) << v;
  }
  auto t = make("");
  t << 0ULL << ' ' << ULLONG_MAX << ' ' << INT_MIN << ' ' << UINT_MAX;
  EXPECT_EQ(str(t->range()), "0 18446744073709551615 -2147483648 4294967295");
}

TEST(Ranges, EqualityAndUnsignedCompare) {
  const char hi[] = {'\x80'};
  const char lo[] = {'\x7f'};
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {{"ab", "abc", -1}, {"abc", "abd", -1}, {"abc", "abc", 0}, {"b", "abc", 1}, {"", "", 0}};
  for (const Case& c : cases) {
    const int r = vorn::compare(c.a, c.b);
    // Only the sign of the result is compared; its size is left open.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(vorn::ch_range(c.a) == vorn::ch_range(c.b), c.sign == 0);
  }
  // As signed chars 0x80 would be negative and sort first. The arrays have no NUL, so both ends
  // are given.
  EXPECT_GT(vorn::compare(vorn::ch_range(hi, hi + 1), vorn::ch_range(lo, lo + 1)), 0);
}

TEST(ByteHelpers, HashOfAbc) {
  EXPECT_EQ(vorn::hashBytes("abc", 3), 3014u);
  EXPECT_EQ(vorn::hashBytes("", 0), 0u);
  const char high[] = {'\xff'};
  EXPECT_EQ(vorn::hashBytes(high, 1), 255u);  // bytes count unsigned
}

TEST(ByteHelpers, SearchesAgreeWithAPlainScan) {
  // Every needle of up to 3 bytes over a haystack that exercises the
  // four-at-a-time reverse scan, both ends and the empty and oversize cases.
  const char rawHay[] = "abcabXabc\0ab\xff" "cab";
  // Taking the size from the array keeps the NUL inside the haystack, where strlen would stop. The
  // literal is split after \xff because the following "cab" would otherwise be read as more hex
  // digits.
  const std::string hay(rawHay, sizeof rawHay - 1);
  const std::string alphabet = std::string("abcX\xff") + '\0';
  for (size_t m = 0; m <= 3; ++m) {
    std::string needle(m, 'a');
    const size_t combos = m == 0 ? 1 : alphabet.size() * (m > 1 ? alphabet.size() : 1) * (m > 2 ? alphabet.size() : 1);
    for (size_t k = 0; k < combos; ++k) {
      size_t x = k;
      // Reads k as a base-6 number, lowest digit first: with m = 2, k = 8 gives digits 2 and 1,
      // the needle "cb". Running k through all combinations thus builds each needle once.
      for (size_t i = 0; i < m; ++i, x /= alphabet.size()) needle[i] = alphabet[x % alphabet.size()];
      for (size_t n = 0; n <= hay.size(); ++n) {
        const std::string h = hay.substr(0, n);
        // std::string finds an empty needle, while the functions under test return null for it, so
        // that expectation is set by hand.
        const size_t first = m == 0 ? std::string::npos : h.find(needle);
        const size_t last = m == 0 ? std::string::npos : h.rfind(needle);
        const char* f = vorn::findBytes(h.data(), int(n), needle.data(), int(m));
        const char* l = vorn::rfindBytes(h.data(), int(n), needle.data(), int(m));
        EXPECT_EQ(f ? size_t(f - h.data()) : std::string::npos, first) << n << " " << k;
        EXPECT_EQ(l ? size_t(l - h.data()) : std::string::npos, last) << n << " " << k;
        if (m == 1) {
          const char* fb = vorn::findByte(h.data(), int(n), needle[0]);
          const char* lb = vorn::rfindByte(h.data(), int(n), needle[0]);
          EXPECT_EQ(fb ? size_t(fb - h.data()) : std::string::npos, first);
          EXPECT_EQ(lb ? size_t(lb - h.data()) : std::string::npos, last);
        }
      }
    }
  }
  EXPECT_EQ(vorn::findByte("abc", -1, 'a'), nullptr);
  EXPECT_EQ(vorn::rfindByte("abc", 0, 'a'), nullptr);
}

}  // namespace
