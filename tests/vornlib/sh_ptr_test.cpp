#include <vorn/destroy>
#include <vorn/hard_assert>
#include <vorn/sh_ptr>
#include <vorn/text>

#include <gtest/gtest.h>

#include <support/platform.h>
#include <stdexcept>

namespace {

struct Counted {
  int* destroyed;
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
};

struct Shape : virtual vorn::destroyable {
  virtual int sides() const = 0;
};

struct Square : Shape {
  int* destroyed;
  char payload[40];
  explicit Square(int* destroyed) : destroyed(destroyed), payload() {}
  ~Square() override { ++*destroyed; }
  int sides() const override { return 4; }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

struct Throws {
  explicit Throws(int) { throw std::runtime_error("constructor failed"); }
};

using SqPtr = vorn::sh_ptr<Shape>;

TEST(ShPtr, NullPointerStillNamesItsPool) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<Counted> none(pool);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(&none.pool(), &pool);
  EXPECT_EQ(none.useCount(), 1);
}

TEST(ShPtr, CopiesShareOneCountAndTheLastReleaseDestroys) {
  vorn::mem_pool pool(2048, 4);
  int destroyed = 0;
  {
    auto first = vorn::makeInPool<Counted>(pool, &destroyed);
    {
      vorn::sh_ptr<Counted> second(first);
      EXPECT_EQ(first.useCount(), 2);
      EXPECT_EQ(second.get(), first.get());
    }
    EXPECT_EQ(first.useCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ShPtr, AssignmentCountsBeforeReleasing) {
  vorn::mem_pool pool(2048, 4);
  int destroyed = 0;
  auto p = vorn::makeInPool<Counted>(pool, &destroyed);
  p = p;  // self-assignment keeps the object
  EXPECT_EQ(p.useCount(), 1);
  EXPECT_EQ(destroyed, 0);

  vorn::sh_ptr<Counted> copy(p);
  p = copy;  // a copy sharing the block changes nothing
  EXPECT_EQ(p.useCount(), 2);

  vorn::sh_ptr<Counted> none(pool);
  p = none;
  copy = none;  // the last reference goes: the object is released
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(none.useCount(), 3);
}

TEST(ShPtr, PolymorphicObjectGoesBackWithItsOwnSize) {
  vorn::mem_pool pool(2048, 4);
  int destroyed = 0;
  void* block = nullptr;
  {
    SqPtr shape = vorn::makeInPool<Square, Shape>(pool, &destroyed);
    EXPECT_EQ(shape->sides(), 4);
    block = dynamic_cast<void*>(shape.get());
  }
  EXPECT_EQ(destroyed, 1);
  // The block went back to the list of Square's size, not Shape's.
  EXPECT_EQ(pool.allocate(sizeof(Square)), block);
}

TEST(ShPtr, FailingConstructorLeavesNothingAllocated) {
  vorn::mem_pool pool(2048, 4);
  void* before = pool.allocate(sizeof(Throws));
  pool.free(before, sizeof(Throws));
  EXPECT_THROW(vorn::makeInPool<Throws>(pool, 1), std::runtime_error);
  EXPECT_EQ(pool.allocate(sizeof(Throws)), before);  // the guard gave it back
}

TEST(ShPtr, ReleasingATextGivesBackBufferTextAndBlock) {
  vorn::mem_pool pool(2048, 4);
  const vorn::ch_range bytes("a text of forty bytes, more or less.....");
  const unsigned bufferSize = static_cast<unsigned>(bytes.length() + 1);
  void* buffer;
  void* object;
  {
    vorn::sh_ptr<vorn::text> t = vorn::newText(pool, bytes);
    buffer = t->buf;
    object = t.get();
  }
  EXPECT_EQ(pool.allocate(bufferSize), buffer);
  // The text and its control block may share a size class; either way the
  // text's block is among the next two of its class.
  void* next = pool.allocate(sizeof(vorn::text));
  EXPECT_TRUE(next == object || pool.allocate(sizeof(vorn::text)) == object);
}

TEST(DestroyableDeathTest, GlobalDeleteIsAHardAssertion) {
  int destroyed = 0;
  Shape* shape = new Square(&destroyed);
  void* storage = dynamic_cast<void*>(shape);
  EXPECT_DEATH(delete shape,
               "^\nHard assertion failed: false, file \\.\\.\\\\\\.\\.\\\\vornlib\\\\inc\\\\vorn/destroy, line 39\n$");
  // The child died; here the object is still alive and goes back by hand.
  shape->~Shape();
  ::operator delete(storage);
}

TEST(HardAssertDeathTest, WritesOneReportAndAborts) {
  EXPECT_EXIT(vorn::hard_assert("x>0", "some/file", 7), vorn_test::aborted(),
              "^\nHard assertion failed: x>0, file some/file, line 7\n$");
}

}  // namespace
