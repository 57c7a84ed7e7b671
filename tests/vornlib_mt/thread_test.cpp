// Threads and their shared cores.
#include "bounded.h"

#include <vorn/error>
#include <vorn/exception>
#include <vorn/mt_thread>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "win32_on_posix/kernel32"
#endif

namespace {

// A thread function that waits for its go and then records its argument.
struct gated_run {
  bounded::latch go;
  bounded::latch finished;
  void* seen = nullptr;  // written before finished opens

  static void fn(void* self) {
    gated_run* r = static_cast<gated_run*>(self);
    r->go.waitOpen();
    r->seen = self;
    r->finished.open();
  }
};

TEST(Thread, RunningUntilTheFunctionReturnsAndJoinAnyNumberOfTimes) {
  bounded::watchdog guard("running and join");
  vorn::mem_pool pool(2048, 4);
  gated_run r;
  vorn::sh_ptr<vorn::thread> t = vorn::newThread(pool, &gated_run::fn, &r);
  EXPECT_TRUE(t->running());
  r.go.open();
  t->join();
  EXPECT_FALSE(t->running());
  EXPECT_EQ(r.seen, &r);
  t->join();
  t->join();
  EXPECT_FALSE(t->running());
}

TEST(Thread, SeveralThreadsJoinAtOnce) {
  bounded::watchdog guard("joiners");
  vorn::mem_pool pool(2048, 4);
  gated_run r;
  vorn::sh_ptr<vorn::thread> t = vorn::newThread(pool, &gated_run::fn, &r);
  vorn::thread* raw = t.get();
  std::vector<std::thread> joiners;
  int joined[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    joiners.emplace_back([raw, &joined, i] {
      raw->join();
      joined[i] = 1;
    });
  r.go.open();
  for (std::thread& j : joiners) j.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(joined[i], 1);
  EXPECT_FALSE(t->running());
}

// Either side may drop its reference to the core first; the sanitizer builds
// catch a core that is freed too early or never.
TEST(Thread, ReleasedBeforeTheThreadRunsTheThreadStillRunsAndEnds) {
  bounded::watchdog guard("early release");
  gated_run r;
  {
    vorn::mem_pool pool(2048, 4);
    vorn::sh_ptr<vorn::thread> t = vorn::newThread(pool, &gated_run::fn, &r);
  }  // thread object and its pool gone before the function has begun
  r.go.open();
  ASSERT_TRUE(r.finished.waitOpen());
  EXPECT_EQ(r.seen, &r);
}

#ifndef _WIN32

TEST(Thread, ThreadEndsFirstAndTheObjectGoesLater) {
  bounded::watchdog guard("late release");
  vorn::mem_pool pool(2048, 4);
  std::set<std::string> before = bounded::threadIds();
  gated_run r;
  r.go.open();
  vorn::sh_ptr<vorn::thread> t = vorn::newThread(pool, &gated_run::fn, &r);
  t->join();
  // Gone from the process: it has dropped its reference to the core.
  ASSERT_TRUE(bounded::eventually([&] { return bounded::threadsSince(before) == 0; }));
  EXPECT_FALSE(t->running());
  t->join();
}

#endif

#ifndef _WIN32

TEST(Thread, AFailingStartThrowsItsErrorAndLeavesNothing) {
  const int errnos[] = {EAGAIN, ENOMEM, EPERM};
  for (int err : errnos) {
    SCOPED_TRACE(err);
    vorn::mem_pool pool(2048, 4);
    gated_run r;
    r.go.open();
    unique::posix::failSyncCall(unique::posix::sync_call::beginThread, 0, err);
    try {
      vorn::newThread(pool, &gated_run::fn, &r);
      ADD_FAILURE() << "the start did not fail";
    } catch (vorn::sh_ptr<vorn::Exception>& e) {
      vorn::ErrorException* error = dynamic_cast<vorn::ErrorException*>(e.get());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(std::string(e->file), "..\\..\\vornlib\\src\\win32\\mt_threadimpl");
      EXPECT_EQ(e->line, 118);
      EXPECT_TRUE(e->message->range() == vorn::ch_range("Can't begin thread"));
      EXPECT_EQ(error->errorCode, vorn::errnoToError(err));
      EXPECT_EQ(&e.pool(), &pool);
      EXPECT_EQ(e->next.get(), nullptr);
    }
    EXPECT_FALSE(r.finished.waitOpen(20));
  }
}

TEST(Thread, RepeatedFailingStartsTakeNoMoreOfThePool) {
  vorn::mem_pool pool(2048, 4);
  gated_run r;
  int chunks = -1;
  for (int i = 0; i < 300; ++i) {
    unique::posix::failSyncCall(unique::posix::sync_call::beginThread, 0, EAGAIN);
    try {
      vorn::newThread(pool, &gated_run::fn, &r);
    } catch (vorn::sh_ptr<vorn::Exception>&) {
    }
    if (i == 0) chunks = pool.chunkCount();
  }
  // The thread object, both control blocks and the exception all went back.
  EXPECT_EQ(pool.chunkCount(), chunks);
}

#endif

}  // namespace
