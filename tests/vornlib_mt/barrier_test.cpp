// The barrier: full cycles, releases from outside and deciders.
#include "bounded.h"

#include <vorn/mt_thread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A thread that calls wait once and reports what it got.
class waiter {
 public:
  // The thread starts during construction and keeps a reference to the barrier, so the barrier has
  // to outlive this object. Result and flag are stored under one lock, so whoever sees returned
  // set also sees the result that belongs to it.
  explicit waiter(vorn::barrier& b) : worker([this, &b] {
    bool r = b.wait();
    std::lock_guard<std::mutex> hold(lock);
    result = r;
    returned = true;
    changed.notify_all();
  }) {}
  // Joining blocks until wait has returned. A test therefore has to get each of its waiters
  // released before the scope ends, or the destructor hangs until the watchdog ends the process.
  ~waiter() { worker.join(); }

  // False when it has not returned within the time.
  bool returnedWithin(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is tested before any sleep, so a return that came before this call is not
    // missed and a limit of 0 makes it a plain poll.
    return changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return returned; });
  }
  // Only meaningful once returnedWithin has given true; before that it reads the initial false,
  // which looks the same as a wait that gave false.
  bool got() {
    std::lock_guard<std::mutex> hold(lock);
    return result;
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool returned = false;
  bool result = false;
  // Declared last because members are built in this order: the lock, the condition variable and
  // both flags must exist before the thread touches them.
  std::thread worker;
};

struct BarrierFixture : ::testing::Test {
  vorn::mem_pool pool{2048, 4};
  bounded::watchdog guard{"barrier test"};
};

TEST_F(BarrierFixture, OneParticipantDecidesEveryWaitAtOnce) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b->wait());
  EXPECT_EQ(b->count(), 1);
}

TEST_F(BarrierFixture, TheLastOfAFullGateReleasesEveryoneWithTrue) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
  {
    waiter first(*b), second(*b);
    // Still being blocked can only be shown by letting some time pass. The second check needs no
    // time of its own, since both threads were started before these 50 ms.
    EXPECT_FALSE(first.returnedWithin(50));
    EXPECT_FALSE(second.returnedWithin(0));
    // The test thread is one of the three arrivals. If a waiter is slow to arrive, this call just
    // blocks until the gate is full and still gives true.
    EXPECT_TRUE(b->wait());
    ASSERT_TRUE(first.returnedWithin(10000));
    ASSERT_TRUE(second.returnedWithin(10000));
    EXPECT_TRUE(first.got());
    EXPECT_TRUE(second.got());
  }
  // The next cycle needs three arrivals again.
  waiter fourth(*b);
  EXPECT_FALSE(fourth.returnedWithin(50));
  waiter fifth(*b);
  EXPECT_FALSE(fifth.returnedWithin(50));
  // The result of fifth is not checked, but its destructor joins its thread, so this cycle has to
  // release it as well.
  EXPECT_TRUE(b->wait());
  ASSERT_TRUE(fourth.returnedWithin(10000));
  EXPECT_TRUE(fourth.got());
}

TEST_F(BarrierFixture, ReleaseAllLetsTheWaitersPassWithFalseAndLeavesItsOtherPermits) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
  {
    waiter first(*b), second(*b);
    EXPECT_FALSE(first.returnedWithin(50));
    // Three participants give three permits. The two waiters use one each, and the last one is
    // still there after the scope.
    b->releaseAll();
    ASSERT_TRUE(first.returnedWithin(10000));
    ASSERT_TRUE(second.returnedWithin(10000));
    EXPECT_FALSE(first.got());
    EXPECT_FALSE(second.got());
  }
  EXPECT_FALSE(b->wait());  // the third permit
  // No permit is left: the next waits form a full cycle again.
  waiter next(*b);
  EXPECT_FALSE(next.returnedWithin(50));
  waiter other(*b);
  EXPECT_TRUE(b->wait());
  ASSERT_TRUE(next.returnedWithin(10000));
  EXPECT_TRUE(next.got());
}

// The true of a full cycle is not left behind for the waiters of a later release.
TEST_F(BarrierFixture, AReleaseAfterAFullCycleGivesFalse) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 2);
  {
    waiter first(*b);
    EXPECT_TRUE(b->wait());
    ASSERT_TRUE(first.returnedWithin(10000));
    EXPECT_TRUE(first.got());
  }
  waiter late(*b);
  EXPECT_FALSE(late.returnedWithin(50));
  b->releaseAll();
  ASSERT_TRUE(late.returnedWithin(10000));
  EXPECT_FALSE(late.got());
  EXPECT_FALSE(b->wait());  // the other permit of that release
}

TEST_F(BarrierFixture, ReleaseAllWithNobodyWaitingLetsTheNextArrivalsPassOneByOne) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
  b->releaseAll();
  // The permits of a release outlive it: three waits in a row on this one thread each use one up
  // and pass with false. The next arrival then finds none and blocks.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b->wait());
  waiter first(*b), second(*b);
  EXPECT_FALSE(first.returnedWithin(50));
  EXPECT_TRUE(b->wait());
  ASSERT_TRUE(first.returnedWithin(10000));
  ASSERT_TRUE(second.returnedWithin(10000));
  EXPECT_TRUE(first.got());
  EXPECT_TRUE(second.got());
}

// Threads that hurry back to the barrier are counted in the next cycle only:
// whenever a wait returns for the k-th time, every thread has arrived k times.
TEST_F(BarrierFixture, EveryCycleWaitsForAllParticipants) {
  const int threads = 6;
  const int cycles = 400;
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, threads);
  std::mutex lock;
  std::vector<int> arrivals(threads, 0);
  int falseResults = 0;
  int earlyReturns = 0;
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      for (int k = 1; k <= cycles; ++k) {
        {
          // The guard must be gone before the wait. Held through it, it would keep the other
          // threads from recording their arrival, and the barrier would never fill.
          std::lock_guard<std::mutex> hold(lock);
          arrivals[t] = k;
        }
        bool r = b->wait();
        std::lock_guard<std::mutex> hold(lock);
        if (!r) ++falseResults;
        // A quick thread may already have written k + 1 for its next round, so only smaller
        // entries count. With k = 5, an entry of 6 is fine, while a 4 means that this wait
        // returned before that thread arrived.
        for (int other : arrivals)
          if (other < k) ++earlyReturns;
      }
    });
  for (std::thread& t : team) t.join();
  EXPECT_EQ(falseResults, 0);
  EXPECT_EQ(earlyReturns, 0);
}

struct fixed_decider : vorn::barrier::decider {
  int decision;
  int calls = 0;  // under the barrier's lock
  explicit fixed_decider(int decision) : decision(decision) {}
  int decide(vorn::barrier&) override {
    ++calls;
    return decision;
  }
};

TEST_F(BarrierFixture, DecisionsOfADecider) {
  // Expected outcome for the two blocked waits and for the last arrival: 1 lets all three pass
  // with false, 2 lets them pass with true, and 7 lets nobody pass.
  struct {
    int decision;
    bool othersPass;
    bool othersGet;
    bool lastGets;
  } cases[] = {
      {1, true, false, false},
      {2, true, true, true},
      {7, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.decision);
    vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
    fixed_decider d(c.decision);
    // setDecider hands back the decider it replaces: null here, and d when it is taken out at the
    // end of the round, before d goes out of scope.
    EXPECT_EQ(b->setDecider(&d), nullptr);
    waiter first(*b), second(*b);
    EXPECT_FALSE(first.returnedWithin(50));
    if (c.othersPass) {
      EXPECT_EQ(b->wait(), c.lastGets);
      ASSERT_TRUE(first.returnedWithin(10000));
      ASSERT_TRUE(second.returnedWithin(10000));
      EXPECT_EQ(first.got(), c.othersGet);
      EXPECT_EQ(second.got(), c.othersGet);
    } else {
      // Nobody passes, the deciding arrival neither: an outside release ends it.
      waiter last(*b);
      EXPECT_FALSE(last.returnedWithin(50));
      b->releaseAll();
      ASSERT_TRUE(last.returnedWithin(10000));
      ASSERT_TRUE(first.returnedWithin(10000));
      ASSERT_TRUE(second.returnedWithin(10000));
    }
    // The outside release does not ask the decider, so the row with 7 also ends with a single
    // call.
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(b->setDecider(nullptr), &d);
  }
}

TEST_F(BarrierFixture, ADeciderReturningZeroLetsOnlyTheLastArrivalThrough) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
  fixed_decider d(0);
  b->setDecider(&d);
  // Held by pointer because each thread keeps the address of its waiter, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<waiter>> waiters;
  // Which thread arrives last is up to the scheduler, so the test counts those that got through
  // instead of naming one.
  auto passed = [&] {
    int n = 0;
    for (auto& w : waiters)
      if (w->returnedWithin(0)) {
        ++n;
        EXPECT_FALSE(w->got());
      }
    return n;
  };
  for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<waiter>(*b));
  ASSERT_TRUE(bounded::eventually([&] { return passed() == 1; }));
  // Whoever comes next is the last arrival again and passes alone too.
  waiters.push_back(std::make_unique<waiter>(*b));
  ASSERT_TRUE(bounded::eventually([&] { return passed() == 2; }));
  // Gives a wait that should stay blocked the time to show up. Of four arrivals two have passed
  // and two remain, which the release below then frees, making 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passed(), 2);
  EXPECT_EQ(d.calls, 2);
  b->releaseAll();
  EXPECT_TRUE(bounded::eventually([&] { return passed() == 4; }));
}

TEST_F(BarrierFixture, OneByOneAndChangingParticipants) {
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 3);
  {
    waiter first(*b);
    EXPECT_FALSE(first.returnedWithin(50));
    b->releaseOne();
    ASSERT_TRUE(first.returnedWithin(10000));
    EXPECT_FALSE(first.got());
  }
  EXPECT_EQ(b->addParticipant(), 4);
  EXPECT_EQ(b->count(), 4);
  {
    waiter first(*b), second(*b);
    EXPECT_FALSE(first.returnedWithin(50));
    // Two arrivals do not fill a gate of three either, yet both waits return, with false: taking a
    // participant away releases those who are blocked.
    EXPECT_EQ(b->removeParticipant(), 3);
    ASSERT_TRUE(first.returnedWithin(10000));
    ASSERT_TRUE(second.returnedWithin(10000));
    EXPECT_FALSE(first.got());
  }
  EXPECT_EQ(b->count(), 3);
}

struct throwing_decider : vorn::barrier::decider {
  int decide(vorn::barrier&) override { throw std::runtime_error("no decision"); }
};

TEST(BarrierDeath, ADeciderThatThrowsIsAHardAssertion) {
  vorn::mem_pool pool(2048, 4);
  // With one participant the first wait is already the deciding arrival, so it calls the decider
  // on this thread and needs no helpers.
  vorn::sh_ptr<vorn::barrier> b = vorn::newBarrier(pool, 1);
  throwing_decider d;
  b->setDecider(&d);
  EXPECT_DEATH(b->wait(), bounded::hardAssertReport("false", "..\\..\\vornlib\\src\\mt_thread", 124));
}

}  // namespace
