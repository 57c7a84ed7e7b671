// Mutexes, the long mutex and the condition variable.
#include "bounded.h"
#include "win32/mt_threadimpl"

#include <vorn/mt_thread>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct CondVarFixture : ::testing::Test {
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::mutex> lock = vorn::newMutex(pool);
  vorn::sh_ptr<vorn::cond_var> cv = vorn::newCondVar(pool, lock.get());
  // The tests look into the implementation's lists through this reference. It is built from cv,
  // which needs lock, which needs pool, so the members have to stay in this order.
  unique::win_cond_var& impl = *static_cast<unique::win_cond_var*>(cv.get());

  // A waiting thread holds the bound mutex until it blocks inside wait. Once this count, taken
  // under the same mutex, includes a thread, a signal can reach it.
  int waiters() {
    vorn::mutex_lock hold(lock.get());
    return static_cast<int>(impl.waiters.size());
  }
  int spares() {
    vorn::mutex_lock hold(lock.get());
    return static_cast<int>(impl.spares.events.size());
  }
  // How long one wait with a limit takes on this thread.
  long timedWaitMs(int limit) {
    vorn::mutex_lock hold(lock.get());
    // Read after the mutex is taken, so time spent getting the mutex does not lengthen the
    // measured wait.
    auto start = clock_type::now();
    cv->wait(limit);
    return bounded::elapsedMs(start);
  }
};

TEST(WinMutex, LockedTwiceNeedsTwoUnlocksBeforeAnotherThreadGetsIt) {
  bounded::watchdog guard("re-entrant mutex");
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::mutex> m = vorn::newMutex(pool);
  m->lock();
  m->lock();
  bounded::latch got;
  std::thread other([&] {
    vorn::mutex_lock hold(m.get());
    got.open();
  });
  // The first unlock only undoes the second lock; the mutex stays with this thread and the other
  // one remains blocked.
  m->unlock();
  EXPECT_FALSE(got.waitOpen(50));
  m->unlock();
  EXPECT_TRUE(got.waitOpen());
  other.join();
}

TEST(LongMutex, BlocksASecondLockerWhileItsInnerMutexStaysFree) {
  bounded::watchdog guard("long mutex");
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::mutex> m = vorn::newLongMutex(pool);
  unique::long_mutex& impl = *static_cast<unique::long_mutex*>(m.get());
  m->lock();
  bounded::latch got;
  std::thread second([&] {
    m->lock();
    got.open();
    m->unlock();
  });
  // The second locker waits on freed, which gives up the inner mutex meanwhile. One entry in that
  // list shows that it is really blocked, not merely started.
  auto secondIsWaiting = [&] {
    vorn::mutex_lock hold(impl.inner.get());
    return static_cast<unique::win_cond_var*>(impl.freed.get())->waiters.size() == 1;
  };
  ASSERT_TRUE(bounded::eventually(secondIsWaiting));
  // The holder keeps the long mutex, not the inner one: another thread takes it freely.
  bounded::latch innerTaken;
  std::thread third([&] {
    vorn::mutex_lock hold(impl.inner.get());
    innerTaken.open();
  });
  EXPECT_TRUE(innerTaken.waitOpen());
  third.join();
  EXPECT_FALSE(got.isOpened());
  m->unlock();
  EXPECT_TRUE(got.waitOpen());
  second.join();
  // Taken only after both helper threads are joined, so held shows the state after the last
  // unlock.
  vorn::mutex_lock hold(impl.inner.get());
  EXPECT_FALSE(impl.held);
}

TEST(LongMutex, BlockedLockersGetItNewestFirst) {
  bounded::watchdog guard("long mutex order");
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::mutex> m = vorn::newLongMutex(pool);
  unique::long_mutex& impl = *static_cast<unique::long_mutex*>(m.get());
  auto waitingLockers = [&] {
    vorn::mutex_lock hold(impl.inner.get());
    return static_cast<unique::win_cond_var*>(impl.freed.get())->waiters.size();
  };
  std::vector<int> order;  // guarded by the long mutex itself
  m->lock();
  std::vector<std::thread> lockers;
  for (int i = 0; i < 3; ++i) {
    lockers.emplace_back([&, i] {
      m->lock();
      order.push_back(i);
      m->unlock();
    });
    // The next locker starts only when this one is on the list, which fixes the arrival order as
    // 0, 1, 2. The unlock below wakes 2, whose own unlock wakes 1, and that one's wakes 0.
    ASSERT_TRUE(bounded::eventually([&] { return waitingLockers() == static_cast<size_t>(i + 1); }));
  }
  m->unlock();
  for (std::thread& t : lockers) t.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST_F(CondVarFixture, ASignalWithNobodyWaitingIsNotRemembered) {
  cv->signal();
  cv->broadcast();
  // Both wake-ups came before this wait. Had either been stored, the wait would end early instead
  // of using its full 100 ms.
  EXPECT_GE(timedWaitMs(100), 100);
  EXPECT_EQ(waiters(), 0);
}

TEST_F(CondVarFixture, AnUnlimitedWaitReturnsOnlyAfterAWakeUp) {
  bounded::watchdog guard("unlimited wait");
  bounded::latch returned;
  std::thread waiter([&] {
    vorn::mutex_lock hold(lock.get());
    cv->wait(-1);
    returned.open();
  });
  ASSERT_TRUE(bounded::eventually([&] { return waiters() == 1; }));
  EXPECT_FALSE(returned.waitOpen(100));
  {
    vorn::mutex_lock hold(lock.get());
    cv->signal();
  }
  EXPECT_TRUE(returned.waitOpen());
  waiter.join();
}

TEST_F(CondVarFixture, SignalWakesTheNewestWaiterAndBroadcastEveryOtherOne) {
  bounded::watchdog guard("signal and broadcast");
  bounded::latch woke[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      vorn::mutex_lock hold(lock.get());
      cv->wait(-1);
      woke[i].open();
    });
    // Starting the threads one by one makes thread 2 the newest. The signal takes it off the list,
    // and the broadcast finds 0 and 1.
    ASSERT_TRUE(bounded::eventually([&] { return waiters() == i + 1; }));
  }
  {
    vorn::mutex_lock hold(lock.get());
    cv->signal();
  }
  EXPECT_TRUE(woke[2].waitOpen());
  EXPECT_FALSE(woke[0].waitOpen(50));
  EXPECT_FALSE(woke[1].isOpened());
  EXPECT_EQ(waiters(), 2);
  {
    vorn::mutex_lock hold(lock.get());
    cv->broadcast();
  }
  EXPECT_TRUE(woke[0].waitOpen());
  EXPECT_TRUE(woke[1].waitOpen());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(waiters(), 0);
  // One event per thread that ever waited at once; they are all back and clean.
  EXPECT_EQ(spares(), 3);
}

TEST_F(CondVarFixture, EventsAreReusedInSteadyUse) {
  bounded::watchdog guard("event reuse");
  for (int round = 0; round < 20; ++round) {
    std::thread waiter([&] {
      vorn::mutex_lock hold(lock.get());
      cv->wait(-1);
    });
    ASSERT_TRUE(bounded::eventually([&] { return waiters() == 1; }));
    {
      vorn::mutex_lock hold(lock.get());
      cv->signal();
    }
    waiter.join();
    // Checked after the join, when the waiter has given its event back. Each round takes the spare
    // of the round before; a new event per wait would make this count grow with the rounds.
    ASSERT_EQ(spares(), 1);
  }
}

TEST_F(CondVarFixture, ATimedOutWaitLeavesTheListAndItsEventComesBackUnsignalled) {
  EXPECT_GE(timedWaitMs(80), 80);
  EXPECT_EQ(waiters(), 0);
  EXPECT_EQ(spares(), 1);
  // The same event serves the next wait: had it come back set, this would return at once.
  EXPECT_GE(timedWaitMs(80), 80);
}

TEST_F(CondVarFixture, TheOldestWaiterTimingOutLeavesTheOthersInTheirOrder) {
  bounded::watchdog guard("time-out keeps order");
  bounded::latch woke[3];
  std::vector<std::thread> threads;
  // Only the oldest waiter has a limit, so it has to leave from the far end of the list while the
  // two newer ones stay.
  const int limits[3] = {300, -1, -1};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      vorn::mutex_lock hold(lock.get());
      cv->wait(limits[i]);
      woke[i].open();
    });
    // Thread 0 may time out while the others are still being started. For i = 2 the list holds 3
    // entries before that and 2 after it, so the expected size follows the latch.
    ASSERT_TRUE(bounded::eventually([&] { return waiters() == i + (woke[0].isOpened() ? 0 : 1); }));
  }
  ASSERT_TRUE(woke[0].waitOpen());
  EXPECT_EQ(waiters(), 2);
  {
    vorn::mutex_lock hold(lock.get());
    // The list is now 1, 2. This signal has to wake 2 and the next one 1, which shows that the
    // removal did not disturb their order.
    cv->signal();
  }
  EXPECT_TRUE(woke[2].waitOpen());
  EXPECT_FALSE(woke[1].waitOpen(50));
  {
    vorn::mutex_lock hold(lock.get());
    cv->signal();
  }
  EXPECT_TRUE(woke[1].waitOpen());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(waiters(), 0);
}

TEST_F(CondVarFixture, ATimeOutThatRacesASignalResetsTheEvent) {
  bounded::watchdog guard("time-out race");
  bounded::latch returned;
  std::thread waiter([&] {
    vorn::mutex_lock hold(lock.get());
    cv->wait(20);
    returned.open();
  });
  ASSERT_TRUE(bounded::eventually([&] { return waiters() == 1; }));
  {
    // The waiter's time runs out while this thread holds the bound mutex; the
    // signal then takes its event from the list and sets it.
    vorn::mutex_lock hold(lock.get());
    // Far longer than the 20 ms limit. The waiter needs the bound mutex to get out of wait, so it
    // cannot leave the list before the signal has taken its event.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cv->signal();
  }
  EXPECT_TRUE(returned.waitOpen());
  waiter.join();
  EXPECT_EQ(waiters(), 0);
  EXPECT_EQ(spares(), 1);
  // The event that was set too late is the only spare, so this wait gets it. If it had not been
  // reset, the wait would return at once.
  EXPECT_GE(timedWaitMs(80), 80);
}

#ifndef _WIN32

using unique::posix::sync_call;

const char* const implFile = "..\\..\\vornlib\\src\\win32\\mt_threadimpl";

TEST_F(CondVarFixture, FailedEventCallsAreHardAssertions) {
  // Each death statement runs in a child process, so an armed failure does not carry over to the
  // next. No spare event exists at the first wait, so it has to create one and meets that failure
  // too.
  auto waitWithFailure = [this](sync_call call) {
    unique::posix::failSyncCall(call, 0, 6);
    vorn::mutex_lock hold(lock.get());
    cv->wait(10);
  };
  EXPECT_DEATH(waitWithFailure(sync_call::createEvent), bounded::hardAssertReport("ev!=0", implFile, 164));
  EXPECT_DEATH(waitWithFailure(sync_call::wait),
               bounded::hardAssertReport("rcd==WAIT_OBJECT_0 || rcd==WAIT_TIMEOUT", implFile, 202));

  auto wakeWithFailure = [this](bool broadcast) {
    std::thread waiter([this] {
      vorn::mutex_lock hold(lock.get());
      cv->wait(-1);
    });
    // The thread waits without limit and its wake-up is made to fail, so a join could not finish.
    waiter.detach();
    bounded::eventually([this] { return waiters() == 1; });
    // Armed on this thread, since a failure counts only for the thread that arms it and SetEvent
    // is called by the one that signals.
    unique::posix::failSyncCall(sync_call::setEvent, 0, 6);
    vorn::mutex_lock hold(lock.get());
    if (broadcast)
      cv->broadcast();
    else
      cv->signal();
  };
  EXPECT_DEATH(wakeWithFailure(false), bounded::hardAssertReport("rc!=0", implFile, 226));
  EXPECT_DEATH(wakeWithFailure(true), bounded::hardAssertReport("rc!=0", implFile, 235));

  auto raceWithFailedReset = [this] {
    std::thread waiter([this] {
      // Here the waiter arms the failure, because it is the waiter that resets its event after the
      // time-out.
      unique::posix::failSyncCall(sync_call::resetEvent, 0, 6);
      vorn::mutex_lock hold(lock.get());
      cv->wait(20);
    });
    bounded::eventually([this] { return waiters() == 1; });
    {
      vorn::mutex_lock hold(lock.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      cv->signal();
    }
    // The assertion fires on the waiter's thread. Joining keeps the statement from returning
    // before that has happened.
    waiter.join();
  };
  EXPECT_DEATH(raceWithFailedReset(), bounded::hardAssertReport("rc!=0", implFile, 210));
}

#endif

}  // namespace
