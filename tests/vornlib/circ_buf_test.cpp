/*
 * Tests a growable ring of bytes, first in single cases with exact positions and capacities, then
 * in long random runs against plain deques. The helpers put bytes in at the back, take them from
 * the front and read what is held without consuming it. Taking bytes moves `start` forward, and it
 * stays there when the ring runs empty. The cases use this to make contents wrap: they push
 * filler, pop it, and push the bytes that matter from the new position.
 */
#include <vorn/data_io>
#include <vorn/mem_pool>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The bytes held, front first, read without consuming them.
std::string held(const vorn::circ_buf& b) {
  std::string out;
  // Byte i from the front lies at (start + i) % capacity: with start 6 and capacity 8, bytes 2 and
  // 3 are at 0 and 1.
  for (int i = 0; i < b.count; ++i) out += b.buf[(b.start + i) % b.capacity];
  return out;
}

// n must not exceed the bytes held; the callers here keep to that.
std::string pop(vorn::circ_buf& b, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  b.popFront(&out[0], n);
  return out;
}

void pushBack(vorn::circ_buf& b, const std::string& s) {
  b.pushBack(s.data(), static_cast<int>(s.size()));
}

TEST(CircBuf, NewBufferIsEmptyWithItsCapacity) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::circ_buf> b = vorn::newCircBuf(pool, 10240);
  EXPECT_EQ(&b.pool(), &pool);
  EXPECT_EQ(b->capacity, 10240);
  EXPECT_EQ(b->start, 0);
  EXPECT_EQ(b->count, 0);
}

TEST(CircBuf, CapacityBelowOneIsRefused) {
  vorn::mem_pool pool(2048, 4);
  for (int capacity : {0, -1, INT_MIN}) {
    EXPECT_THROW(vorn::newCircBuf(pool, capacity), std::invalid_argument) << capacity;
  }
}

TEST(CircBuf, WriteWrapsAroundTheEnd) {
  vorn::circ_buf b(8);
  pushBack(b, "abcdef");
  EXPECT_EQ(pop(b, 5), "abcde");
  // The result is the index of the first byte stored: start 5 plus 1 held byte is 6, so two bytes
  // go to 6 and 7 and the other four to the front.
  EXPECT_EQ(b.pushBack("ghijkl", 6), 6);
  EXPECT_EQ(b.capacity, 8);
  EXPECT_EQ(std::string(b.buf + 6, 2), "gh");
  EXPECT_EQ(std::string(b.buf, 4), "ijkl");
  EXPECT_EQ(pop(b, 7), "fghijkl");
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(b.start, 4);
}

TEST(CircBuf, GrowingAWrappedBufferStraightensIt) {
  vorn::circ_buf b(8);
  pushBack(b, "xxxxxx");
  pop(b, 6);
  pushBack(b, "abcd");  // at 6, 7, 0, 1
  ASSERT_EQ(b.start, 6);
  // 4 held and 6 added make 10, more than 8, so the ring doubles to 16. The held bytes then lie
  // from index 0, hence the new ones start at 4.
  EXPECT_EQ(b.pushBack("efghij", 6), 4);
  EXPECT_EQ(b.capacity, 16);
  EXPECT_EQ(b.start, 0);
  EXPECT_EQ(std::string(b.buf, 10), "abcdefghij");
}

TEST(CircBuf, GrowthDoublesOrTakesExactlyWhatIsNeeded) {
  struct Case {
    // The new capacity is the larger of twice the old one and the bytes needed: 9 + 30 = 39 beats
    // 20, while 10240 + 1 loses to 20480.
    int capacity, held, added, grown;
  } cases[] = {
      {10, 9, 30, 39},           // more than double: exactly the bytes then held
      {10240, 10240, 1, 20480},  // small writes double
      {20480, 20480, 100, 40960},
      {10, 5, 5, 10},  // fits: no growth
      {1, 0, 1, 1},
      {1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    vorn::circ_buf b(c.capacity);
    std::string before(static_cast<size_t>(c.held), 'a');
    std::string added(static_cast<size_t>(c.added), 'b');
    pushBack(b, before);
    pushBack(b, added);
    EXPECT_EQ(b.capacity, c.grown) << c.capacity << " holding " << c.held << " + " << c.added;
    EXPECT_EQ(held(b), before + added);
  }
}

TEST(CircBuf, PushFrontWrapsBehindTheEnd) {
  vorn::circ_buf b(10);
  pushBack(b, "z");
  pop(b, 1);
  pushBack(b, "tail");
  ASSERT_EQ(b.start, 1);
  // `start` steps back 3 from 1 and wraps to 8, so "abc" lies at 8, 9 and 0, right before "tail"
  // at 1.
  b.pushFront("abc", 3);
  EXPECT_EQ(b.start, 8);
  EXPECT_EQ(b.capacity, 10);
  EXPECT_EQ(pop(b, 3), "abc");
  EXPECT_EQ(pop(b, 4), "tail");
}

TEST(CircBuf, PushFrontThatDoesNotFitGrowsFirst) {
  vorn::circ_buf b(4);
  pushBack(b, "cd");
  b.pushFront("ab", 2);
  b.pushFront("0123", 4);
  EXPECT_EQ(b.capacity, 8);
  EXPECT_EQ(held(b), "0123abcd");
}

// A buffer of capacity 6 whose bytes "abcd" wrap: two at the end, two at the start.
void fillWrapped(vorn::circ_buf& b) {
  pushBack(b, "....");
  pop(b, 4);
  pushBack(b, "abcd");
  ASSERT_EQ(b.start, 4);
}

TEST(CircBuf, AppendAndPrependCopyAnotherBufferInItsOrder) {
  for (bool wrapped : {false, true}) {
    vorn::circ_buf other(6);
    if (wrapped)
      fillWrapped(other);
    else
      pushBack(other, "abcd");

    // 2 + 4 bytes do not fit a capacity of 3, so the copy and a growth happen in one call.
    vorn::circ_buf back(3);
    pushBack(back, "XY");
    back.append(other);
    EXPECT_EQ(held(back), "XYabcd") << wrapped;

    vorn::circ_buf front(3);
    pushBack(front, "XY");
    front.prepend(other);
    EXPECT_EQ(held(front), "abcdXY") << wrapped;

    EXPECT_EQ(held(other), "abcd");
    EXPECT_EQ(other.start, wrapped ? 4 : 0);
  }
}

TEST(CircBuf, AppendAndPrependOfAnEmptyBufferChangeNothing) {
  vorn::circ_buf empty(4);
  vorn::circ_buf b(4);
  pushBack(b, "ab");
  b.append(empty);
  b.prepend(empty);
  EXPECT_EQ(held(b), "ab");
  EXPECT_EQ(b.capacity, 4);
}

TEST(CircBuf, GrowthPastTheLargestSizeIsRefusedAndChangesNothing) {
  vorn::circ_buf b(8);
  pushBack(b, "abc");
  EXPECT_THROW(b.grow(INT_MAX), std::length_error);
  // 3 held plus INT_MAX - 2 is one more than an int can hold. The refusal has to come before any
  // copying, since the source is a tiny literal.
  EXPECT_THROW(b.pushBack("x", INT_MAX - 2), std::length_error);
  EXPECT_EQ(b.capacity, 8);
  EXPECT_EQ(held(b), "abc");
}

// Random operations on a few buffers against plain deques of bytes.
TEST(CircBuf, BehavesLikeADequeOfBytes) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // With the same standard library a seed repeats its run, so the seed and step printed on
    // failure are enough to find it again.
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<vorn::circ_buf*> bufs;
    std::vector<std::deque<char>> models(3);
    for (int i = 0; i < 3; ++i) bufs.push_back(new vorn::circ_buf(pick(1, 12)));
    // Consecutive values, so that a misplaced or lost byte shows up in the comparison.
    char next = 0;
    auto bytes = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += next++;
      return s;
    };
    for (int step = 0; step < 2000; ++step) {
      int i = pick(0, 2), j = pick(0, 2);
      vorn::circ_buf& b = *bufs[static_cast<size_t>(i)];
      std::deque<char>& m = models[static_cast<size_t>(i)];
      const int oldCapacity = b.capacity, oldCount = b.count;
      int added = 0;
      switch (pick(0, 4)) {
        case 0: {
          std::string s = bytes(pick(0, 20));
          added = static_cast<int>(s.size());
          int at = b.pushBack(s.data(), added);
          EXPECT_EQ(at, (b.start + b.count - static_cast<int>(s.size())) % b.capacity);
          m.insert(m.end(), s.begin(), s.end());
          break;
        }
        case 1: {
          std::string s = bytes(pick(0, 20));
          added = static_cast<int>(s.size());
          b.pushFront(s.data(), added);
          m.insert(m.begin(), s.begin(), s.end());
          break;
        }
        case 2: {
          int n = pick(0, b.count);
          std::string got = pop(b, n);
          EXPECT_EQ(got, std::string(m.begin(), m.begin() + n));
          m.erase(m.begin(), m.begin() + n);
          break;
        }
        case 3:
        case 4: {
          // Joining a buffer to itself is left out, and so are sources over 200 bytes. `added`
          // stays 0 then, so the capacity check expects no growth.
          if (i == j || models[static_cast<size_t>(j)].size() > 200) break;
          const std::deque<char>& o = models[static_cast<size_t>(j)];
          added = static_cast<int>(o.size());
          if (pick(0, 1) == 0) {
            b.append(*bufs[static_cast<size_t>(j)]);
            m.insert(m.end(), o.begin(), o.end());
          } else {
            b.prepend(*bufs[static_cast<size_t>(j)]);
            m.insert(m.begin(), o.begin(), o.end());
          }
          break;
        }
      }
      // A pop adds nothing, so the capacity must stay as it was: taking bytes does not shrink the
      // ring.
      const int needed = oldCount + added;
      const int grown = needed > oldCapacity ? std::max(2 * oldCapacity, needed) : oldCapacity;
      ASSERT_EQ(b.capacity, grown) << "seed " << seed << " step " << step;
      // Keep the buffers from growing without end.
      if (m.size() > 400) {
        int n = static_cast<int>(m.size()) - 100;
        pop(b, n);
        m.erase(m.begin(), m.begin() + n);
      }
      ASSERT_EQ(held(b), std::string(m.begin(), m.end())) << "seed " << seed << " step " << step;
      ASSERT_GE(b.start, 0);
      ASSERT_LT(b.start, b.capacity);
      ASSERT_LE(b.count, b.capacity);
    }
    for (vorn::circ_buf* b : bufs) delete b;
  }
}

}  // namespace
