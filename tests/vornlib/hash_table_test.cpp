#include <vorn/hash_table>

#include <gtest/gtest.h>

#include "support/texts.h"

#include "heap_count.h"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vorn::sh_ptr;
using vorn::text;

using vorn_test::str;

// Puts every key in one chain, so chain order is visible.
struct same_hash {
  unsigned operator()(const sh_ptr<text>&) const { return 7; }
};

class HashTable : public testing::Test {
 protected:
  sh_ptr<text> key(const std::string& s) {
    return vorn::newText(pool, vorn::ch_range(s.data(), s.data() + s.size()));
  }

  // The indexes of one bucket's chain, in chain order.
  template <class Table>
  static std::vector<int> chain(const Table& t, int bucket) {
    std::vector<int> out;
    for (int i = t.buckets[bucket]; i != -1; i = t.items.items[i].next) out.push_back(i);
    return out;
  }

  vorn::mem_pool pool{2048, 4};
};

TEST_F(HashTable, GrowsToTwicePlusOneOnlyWhenFull) {
  vorn::hash_table<char> set(101);
  for (int i = 0; i < 101; ++i) ASSERT_EQ(set.insert(key("dir" + std::to_string(i)), 1), i);
  EXPECT_EQ(set.items.capacity, 101);
  EXPECT_EQ(set.insert(key("dir101"), 1), 101);
  EXPECT_EQ(set.items.capacity, 203);

  vorn::hash_table<int> sizes(1001);
  for (int i = 0; i <= 1001; ++i) sizes.insert(key(std::to_string(i)), i);
  EXPECT_EQ(sizes.items.capacity, 2003);
  EXPECT_EQ(sizes.size(), 1002);
}

TEST_F(HashTable, PresentKeyIsRefusedButAFullTableStillGrows) {
  vorn::hash_table<int> t(3);
  const sh_ptr<text> a = key("a");
  EXPECT_EQ(t.insert(a, 1), 0);
  EXPECT_EQ(t.insert(key("b"), 2), 1);
  EXPECT_EQ(t.insert(key("c"), 3), 2);
  ASSERT_EQ(t.items.capacity, 3);

  // An equal key in another text is the same key.
  EXPECT_EQ(t.insert(key("a"), 99), -1);
  EXPECT_EQ(t.value(0), 1);
  EXPECT_EQ(t.size(), 3);
  EXPECT_EQ(t.items.capacity, 7);
  // The refused key's text is not kept.
  const sh_ptr<text> again = key("b");
  EXPECT_EQ(t.insert(again, 5), -1);
  EXPECT_EQ(again.useCount(), 1);
}

// The growth of a full table fails at its bucket array or at its item array:
// the insert throws, and the table keeps its old arrays and items untouched.
TEST_F(HashTable, FailedGrowthLeavesTheTableAsItWas) {
  for (int successes : {0, 1}) {
    SCOPED_TRACE(successes);
    vorn::hash_table<int> t(3);
    for (const char* k : {"a", "b", "c"}) t.insert(key(k), k[0]);
    int* const buckets = t.buckets;
    auto* const items = t.items.items;
    const sh_ptr<text> d = key("d");

    bool thrown = false;
    vorn_test::failAllocationAfter(successes);
    try {
      t.insert(d, 'd');
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    vorn_test::failAllocationAfter(-1);
    ASSERT_TRUE(thrown);

    EXPECT_EQ(t.buckets, buckets);
    EXPECT_EQ(t.items.items, items);
    EXPECT_EQ(t.items.capacity, 3);
    ASSERT_EQ(t.size(), 3);
    for (const char* k : {"a", "b", "c"}) {
      const int index = t.find(key(k));
      ASSERT_NE(index, -1) << k;
      EXPECT_EQ(t.value(index), k[0]);
    }
    EXPECT_EQ(t.find(d), -1);
    EXPECT_EQ(d.useCount(), 1);
    // The heap is back: the same insert now grows and succeeds.
    EXPECT_EQ(t.insert(d, 'd'), 3);
    EXPECT_EQ(t.items.capacity, 7);
  }
}

TEST_F(HashTable, GrowthKeepsIndexesAndInsertionOrder) {
  vorn::hash_table<int> t(5);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back("file" + std::to_string(i * 37));
  for (const std::string& n : names) t.insert(key(n), static_cast<int>(n.size()));
  std::vector<int> before;
  for (const std::string& n : names) before.push_back(t.find(key(n)));

  t.grow(50);
  EXPECT_EQ(t.items.capacity, 50);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(t.find(key(names[i])), before[i]);
  for (int i = 0; i < t.size(); ++i) EXPECT_EQ(str(t.key(i)), names[i]);
  // Rebuilt chains list their items from the highest index to the lowest.
  for (int b = 0; b < t.items.capacity; ++b) {
    const std::vector<int> c = chain(t, b);
    for (size_t k = 1; k < c.size(); ++k) EXPECT_GT(c[k - 1], c[k]) << "bucket " << b;
  }
  t.grow(10);
  EXPECT_EQ(t.items.capacity, 50);
}

TEST_F(HashTable, ChainsAppendNewItemsAndReverseOnGrowth) {
  vorn::hash_table<int, same_hash> t(3);
  for (const char* k : {"x", "y", "z"}) t.insert(key(k), 0);
  EXPECT_EQ(chain(t, 7 % 3), (std::vector<int>{0, 1, 2}));
  t.insert(key("w"), 0);  // grows to 7 first
  EXPECT_EQ(chain(t, 7 % 7), (std::vector<int>{2, 1, 0, 3}));
  for (const char* k : {"x", "y", "z", "w"}) EXPECT_NE(t.find(key(k)), -1) << k;
}

TEST_F(HashTable, KeysCompareByExactBytes) {
  vorn::hash_table<char> t(11);
  EXPECT_EQ(t.insert(key("Readme"), 0), 0);
  EXPECT_EQ(t.insert(key("README"), 0), 1);
  EXPECT_EQ(t.insert(key(std::string("a\0b", 3)), 0), 2);
  EXPECT_EQ(t.insert(key("a"), 0), 3);
  EXPECT_EQ(t.find(key("readme")), -1);
  EXPECT_EQ(t.find(key(std::string("a\0b", 3))), 2);

  // The empty key hashes to 0 and lives in bucket 0.
  const int empty = t.insert(key(""), 0);
  EXPECT_EQ(empty, 4);
  EXPECT_EQ(t.buckets[0], empty);
  EXPECT_EQ(t.find(key("")), empty);
}

TEST_F(HashTable, FindLinkGivesTheLinkToFillOrTheOneHoldingTheItem) {
  vorn::hash_table<int, same_hash> t(5);
  t.insert(key("p"), 0);
  t.insert(key("q"), 0);
  int* const bucket = &t.buckets[7 % 5];
  EXPECT_EQ(t.findLink(bucket, key("p")), bucket);
  EXPECT_EQ(t.findLink(bucket, key("q")), &t.items.items[0].next);
  int* end = t.findLink(bucket, key("r"));
  EXPECT_EQ(end, &t.items.items[1].next);
  EXPECT_EQ(*end, -1);
}

TEST_F(HashTable, EraseMovesTheLastItemIntoTheGap) {
  struct Case {
    int erased;
    std::vector<std::string> after;  // keys by index
  };
  const Case cases[] = {
      {0, {"c", "b"}},
      {1, {"a", "c"}},
      {2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.erased);
    // Both hashes: separate chains and one shared chain.
    vorn::hash_table<int> spread(11);
    vorn::hash_table<int, same_hash> shared(11);
    for (const char* k : {"a", "b", "c"}) {
      spread.insert(key(k), k[0]);
      shared.insert(key(k), k[0]);
    }
    spread.erase(c.erased);
    shared.erase(c.erased);
    ASSERT_EQ(spread.size(), 2);
    ASSERT_EQ(shared.size(), 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(str(spread.key(i)), c.after[i]);
      EXPECT_EQ(spread.value(i), c.after[i][0]);
      EXPECT_EQ(spread.find(key(c.after[i])), i);
      EXPECT_EQ(str(shared.key(i)), c.after[i]);
      EXPECT_EQ(shared.find(key(c.after[i])), i);
    }
    const std::string gone(1, static_cast<char>('a' + c.erased));
    EXPECT_EQ(spread.find(key(gone)), -1);
    EXPECT_EQ(shared.find(key(gone)), -1);
    EXPECT_EQ(chain(shared, 7 % 11).size(), 2u);
  }
}

TEST_F(HashTable, HoldsOneReferenceToEachKeyUntilEraseOrDestruction) {
  const sh_ptr<text> a = key("a");
  const sh_ptr<text> b = key("b");
  const sh_ptr<text> c = key("c");
  {
    vorn::hash_table<char> t(1);
    t.insert(a, 0);
    t.insert(b, 0);  // grows, moving a without touching its count
    t.insert(c, 0);
    EXPECT_EQ(a.useCount(), 2);
    EXPECT_EQ(b.useCount(), 2);
    t.erase(1);
    EXPECT_EQ(b.useCount(), 1);
    EXPECT_EQ(c.useCount(), 2);
  }
  EXPECT_EQ(a.useCount(), 1);
  EXPECT_EQ(c.useCount(), 1);
}

// Keys that only the table holds and keys also held outside it, through
// five growths and the moves of erase: every text stays whole and every
// count is exactly the number of holders.
TEST_F(HashTable, KeysSurviveGrowthAndEraseWithTheirCounts) {
  std::vector<sh_ptr<text>> watched;
  {
    vorn::hash_table<int> t(1);
    std::vector<std::string> names;
    auto expectKeys = [&](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_EQ(t.size(), static_cast<int>(names.size()));
      for (int i = 0; i < t.size(); ++i) {
        EXPECT_EQ(str(t.key(i)), names[i]);
        EXPECT_EQ(t.value(i), static_cast<int>(names[i].size()));
        EXPECT_EQ(t.find(key(names[i])), i);
        // Odd items are also held in watched.
        EXPECT_EQ(t.key(i).useCount(), names[i].back() % 2 == 1 ? 2 : 1) << names[i];
      }
    };
    for (int i = 0; i < 40; ++i) {
      const std::string name = "key" + std::to_string(i);
      const int capacity = t.items.capacity;
      if (i % 2 == 1) {
        watched.push_back(key(name));
        t.insert(watched.back(), static_cast<int>(name.size()));
      } else {
        t.insert(key(name), static_cast<int>(name.size()));
      }
      names.push_back(name);
      if (t.items.capacity != capacity) expectKeys("after a growth");
    }
    ASSERT_EQ(t.items.capacity, 63);
    // The last item moves into the gap: one also held outside, then one held
    // only by the table.
    for (int erased : {0, 1}) {
      t.erase(erased);
      names[erased] = names.back();
      names.pop_back();
      expectKeys("after an erase");
    }
  }
  for (const sh_ptr<text>& k : watched) EXPECT_EQ(k.useCount(), 1) << str(k);
}

TEST_F(HashTable, AgreesWithAMapUnderRandomInsertsAndErases) {
  std::mt19937 rng(7u);
  // Few buckets to start with and a small key space: many collisions,
  // growths and repeated keys.
  vorn::hash_table<int> t(2);
  vorn::hash_table<int, same_hash> chained(2);
  std::map<std::string, int> model;
  for (int step = 0; step < 4000; ++step) {
    const std::string k = "k" + std::to_string(rng() % 300);
    if (rng() % 4 == 0 && !model.empty()) {
      const int index = t.find(key(k));
      ASSERT_EQ(index != -1, model.count(k) == 1) << k;
      if (index != -1) {
        t.erase(index);
        chained.erase(chained.find(key(k)));
        model.erase(k);
      }
    } else {
      const int value = static_cast<int>(rng() % 1000);
      const bool present = model.count(k) == 1;
      const int index = t.insert(key(k), value);
      const int chainedIndex = chained.insert(key(k), value);
      ASSERT_EQ(index == -1, present) << k;
      ASSERT_EQ(chainedIndex == -1, present) << k;
      if (!present) model[k] = value;
    }
    ASSERT_EQ(t.size(), static_cast<int>(model.size()));
    ASSERT_EQ(chained.size(), static_cast<int>(model.size()));
  }
  for (int i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t.find(t.key(i)), i);
    EXPECT_EQ(t.value(i), model.at(str(t.key(i))));
    EXPECT_EQ(chained.find(chained.key(i)), i);
    EXPECT_EQ(chained.value(i), model.at(str(chained.key(i))));
  }
  for (const auto& [k, v] : model) {
    const int index = t.find(key(k));
    ASSERT_NE(index, -1) << k;
    EXPECT_EQ(t.value(index), v);
  }
}

}  // namespace
