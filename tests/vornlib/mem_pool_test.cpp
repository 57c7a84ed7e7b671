#include <vorn/mem_pool>
#include <vorn/text>

#include <gtest/gtest.h>

#include "heap_count.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

std::uintptr_t address(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(MemPool, BlockSizesFollowTheClassesRoundedToPointerWidth) {
  struct Case {
    unsigned request;
    unsigned block32;  // the sizes of a build with 4-byte pointers
  };
  const Case cases[] = {{1, 4}, {4, 4}, {5, 8}, {9, 12}, {255, 256}, {256, 256},
                        {257, 288}, {288, 288}, {289, 320}, {8191, 8192}, {8192, 8192}, {8193, 8193}};
  for (const Case& c : cases) {
    const unsigned expected =
        c.request > 8192 ? c.request : (c.block32 + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    EXPECT_EQ(vorn::mem_pool::blockSize(c.request), expected) << "request " << c.request;
  }
}

TEST(MemPool, SameClassSharesAListAndFreedBlockComesBackFirst) {
  vorn::mem_pool pool(2048, 4);
  void* four = pool.allocate(4);
  pool.free(four, 4);
  EXPECT_EQ(pool.allocate(1), four);  // 1 and 4 bytes are one class

  void* a = pool.allocate(100);
  void* b = pool.allocate(100);
  pool.free(a, 100);
  pool.free(b, 100);
  EXPECT_EQ(pool.allocate(100), b);  // last in, first out
  EXPECT_EQ(pool.allocate(100), a);

  void* medium = pool.allocate(257);
  pool.free(medium, 288);  // any size of the class serves
  EXPECT_EQ(pool.allocate(270), medium);
}

TEST(MemPool, FreshChunkHandsOutAscendingAddressesAndSizesTheChunk) {
  struct Case {
    unsigned request;
    int blocksPerChunk;  // with (2048, 4)
  };
  const unsigned b4 = vorn::mem_pool::blockSize(4);
  const Case cases[] = {{4, static_cast<int>(2048 / b4)}, {256, 8}, {288, 7}, {512, 4}, {640, 4}, {8192, 4}};
  for (const Case& c : cases) {
    vorn::mem_pool pool(2048, 4);
    const unsigned block = vorn::mem_pool::blockSize(c.request);
    void* first = pool.allocate(c.request);
    for (int i = 1; i < c.blocksPerChunk; ++i) {
      void* next = pool.allocate(c.request);
      EXPECT_EQ(address(next), address(first) + i * block) << "request " << c.request << " block " << i;
    }
    EXPECT_EQ(pool.chunkCount(), 1) << "request " << c.request;
    pool.allocate(c.request);
    EXPECT_EQ(pool.chunkCount(), 2) << "request " << c.request;
  }
}

TEST(MemPool, PoolWithoutChunkBytesTakesOneChunkPerBlock) {
  vorn::mem_pool pool(0, 1);
  for (int i = 1; i <= 5; ++i) {
    pool.allocate(64);
    EXPECT_EQ(pool.chunkCount(), i);
  }
}

TEST(MemPool, EachNewChunkReachesTheHeapOnceOnAverage) {
  // A pool of one block per chunk records thousands of chunks; keeping that
  // record must not cost a heap call (and a copy of the record) per chunk.
  vorn::mem_pool pool(0, 1);
  const int chunks = 4096;
  const std::size_t before = vorn_test::heapAllocations();
  for (int i = 0; i < chunks; ++i) pool.allocate(64);
  const std::size_t calls = vorn_test::heapAllocations() - before;
  EXPECT_EQ(pool.chunkCount(), chunks);
  EXPECT_GE(calls, static_cast<std::size_t>(chunks));
  EXPECT_LE(calls, static_cast<std::size_t>(chunks) + 16);
}

TEST(MemPool, LargeBlocksGoToTheHeapOneByOne) {
  vorn::mem_pool pool(2048, 4);
  void* big = pool.allocate(8193);
  EXPECT_EQ(pool.chunkCount(), 0);
  const std::size_t givenBack = vorn_test::heapReleases();
  pool.free(big, 8193);  // straight back to the heap
  EXPECT_EQ(vorn_test::heapReleases() - givenBack, 1u);
  pool.allocate(8192);
  EXPECT_EQ(pool.chunkCount(), 1);
}

TEST(MemPool, BlocksAreAlignedForPointersAndNeverOverlap) {
  vorn::mem_pool pool(2048, 4);
  std::set<std::uintptr_t> seen;
  std::vector<std::pair<void*, unsigned>> live;
  for (unsigned size = 1; size <= 8192; size += 37) {
    void* p = pool.allocate(size);
    EXPECT_EQ(address(p) % alignof(void*), 0u) << size;
    EXPECT_TRUE(seen.insert(address(p)).second) << size;
    std::memset(p, 0xAB, size);  // ASan flags a block smaller than asked
    live.emplace_back(p, size);
  }
}

TEST(MemPool, DestroyingAPoolWithLiveBlocksFreesEveryChunk) {
  // Every block the pool took from the heap, its chunks and its own records,
  // is back once it is gone, though none of its blocks was freed.
  const std::size_t taken = vorn_test::heapAllocations();
  const std::size_t givenBack = vorn_test::heapReleases();
  auto* pool = new vorn::mem_pool(2048, 4);
  for (int i = 0; i < 1000; ++i) pool->allocate(static_cast<unsigned>(1 + i % 5000));
  EXPECT_GT(pool->chunkCount(), 10);
  delete pool;
  const std::size_t allocations = vorn_test::heapAllocations() - taken;
  EXPECT_GT(allocations, 10u);
  EXPECT_EQ(vorn_test::heapReleases() - givenBack, allocations);
}

// Whether this build runs under AddressSanitizer, which the pool tells about
// what is not handed out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool poisoned = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool poisoned = true;
#else
constexpr bool poisoned = false;
#endif
#else
constexpr bool poisoned = false;
#endif

// A touch the compiler must make.
void touch(const char* p) {
  volatile char c = *p;
  (void)c;
}

TEST(MemPoolPoison, MisuseOfPoolMemoryIsReported) {
  if (!poisoned) GTEST_SKIP() << "needs an AddressSanitizer build";
  struct Case {
    const char* name;
    void (*misuse)(vorn::mem_pool&);
  };
  const Case cases[] = {
      {"a read of a freed block",
       [](vorn::mem_pool& pool) {
         char* p = static_cast<char*>(pool.allocate(40));
         pool.free(p, 40);
         touch(p + 20);
       }},
      {"a write past the bytes asked for, inside the block",
       [](vorn::mem_pool& pool) {
         char* p = static_cast<char*>(pool.allocate(13));
         p[13] = 'x';
       }},
      {"a read of a block of a fresh chunk not yet handed out",
       [](vorn::mem_pool& pool) {
         char* p = static_cast<char*>(pool.allocate(64));
         touch(p + 64);
       }},
      {"a read of the buffer a text gave up when it grew",
       [](vorn::mem_pool& pool) {
         vorn::sh_ptr<vorn::text> t = vorn::newText(pool, "abc");
         const char* old = t->buf;
         t->append(vorn::ch_range("more than the first buffer holds"));
         touch(old);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          vorn::mem_pool pool(2048, 4);
          c.misuse(pool);
        },
        "use-after-poison");
  }
}

TEST(MemPoolPoison, WhatIsHandedOutCanBeUsedWhole) {
  // Every byte asked for, of blocks new, reused and of every class, and the
  // free-list word of a block freed and taken again.
  vorn::mem_pool pool(2048, 4);
  for (unsigned size : {1u, 3u, 8u, 13u, 256u, 257u, 4000u, 8192u}) {
    char* p = static_cast<char*>(pool.allocate(size));
    std::memset(p, 1, size);
    pool.free(p, size);
    char* q = static_cast<char*>(pool.allocate(size));
    EXPECT_EQ(q, p);
    std::memset(q, 2, size);
    touch(q + size - 1);
  }
}

}  // namespace
