// The multi-threaded pool driven as the programs drive it: tasks whose
// handlers put new messages, many passes on one pool, closes in mid-pass.
#include "bounded.h"

#include <vorn/data_queue>
#include <vorn/error>
#include <vorn/exception>
#include <vorn/mt_thread_pool>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "win32_on_posix/kernel32"
#endif

namespace {

// One message: a node number. Lives on the stack of the thread that uses it.
struct node_io : vorn::object_io {
  int id = 0;
  bool read(vorn::data_in& in) override { return in.read(id); }
  void write(vorn::data_out& out) override { out.write(id); }
  void destroy(vorn::mem_pool&) override {}
};

struct thread_record {
  std::vector<int> handled;
  std::vector<int> dropped;  // children whose put found the queue closed
  int lastGet = -1;          // the get result that ended process
  bool heldTooLong = false;
};

const int closeMessage = -1;

// Nodes are numbered as in a heap: node i has the children i*fanout+1 ..
// i*fanout+fanout when it is one of the first `internal` nodes, none else.
class tree_task : public vorn::task {
 public:
  int fanout = 0;
  int internal = 0;
  int closeAt = -2;          // the node whose handler closes the queue after its puts
  bool holdUntilClosed = false;  // handlers wait until the close message has been handled
  bounded::latch closed;

  std::vector<thread_record> records;  // handed out by threadCtx, under the pass lock
  int handedOut = 0;

  void startPass(int threads) {
    records.assign(threads, thread_record());
    handedOut = 0;
  }

  void* threadCtx() override { return &records.at(handedOut++); }

  void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& queues, void* ctx,
               vorn::task_opers&) override {
    thread_record& rec = *static_cast<thread_record*>(ctx);
    vorn::data_queue& q = *queues[0];
    node_io io;
    for (;;) {
      int r = q.get(io, true);
      if (r != 0) {
        rec.lastGet = r;
        return;
      }
      int id = io.id;
      if (id == closeMessage) {
        q.setClosed(true);
        closed.open();
        continue;
      }
      rec.handled.push_back(id);
      if (id < internal)
        for (int c = id * fanout + 1; c <= id * fanout + fanout; ++c) {
          io.id = c;
          if (q.put(io) == 2) rec.dropped.push_back(c);
        }
      if (id == closeAt) q.setClosed(true);
      if (holdUntilClosed && !closed.waitOpen()) rec.heldTooLong = true;
    }
  }

  void destroy(vorn::mem_pool&) override {}

  int total() const { return internal * fanout + 1; }

  // Adds what every thread of the pass handled; each node at most once overall.
  void collect(std::vector<int>& times) const {
    for (const thread_record& rec : records)
      for (int id : rec.handled) times.at(id) += 1;
  }
  std::vector<int> dropped() const {
    std::vector<int> all;
    for (const thread_record& rec : records) all.insert(all.end(), rec.dropped.begin(), rec.dropped.end());
    return all;
  }
};

void put(vorn::data_queue& q, int id) {
  node_io io;
  io.id = id;
  ASSERT_EQ(q.put(io), 0);
}

int queuedCount(vorn::data_queue& q) {
  // Reads the queue empty and puts everything back in its order.
  std::vector<int> ids;
  node_io io;
  while (q.get(io, false) == 0) ids.push_back(io.id);
  for (int id : ids) put(q, id);
  return static_cast<int>(ids.size());
}

struct pool_case {
  int threads;
  int passes;
};

class MtPoolByThreads : public ::testing::TestWithParam<pool_case> {
 protected:
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};

  vorn::sh_ptr<vorn::thread_pool> makePool() { return vorn::newMtThreadPool(pool, GetParam().threads - 1); }

  void checkPassEnded(const tree_task& task, int lastGet) {
    EXPECT_EQ(task.handedOut, GetParam().threads);
    for (const thread_record& rec : task.records) {
      EXPECT_EQ(rec.lastGet, lastGet);
      EXPECT_FALSE(rec.heldTooLong);
    }
  }
};

TEST_P(MtPoolByThreads, EveryMessageOfAFanOutTreeIsHandledOncePassAfterPass) {
  bounded::watchdog guard("fan-out passes", 240);
  vorn::sh_ptr<vorn::thread_pool> tp = makePool();
  tree_task task;
  for (int pass = 0; pass < GetParam().passes; ++pass) {
    // Shapes from a narrow deep tree to a wide flat one.
    task.fanout = 2 + pass % 4;
    task.internal = 40 + 17 * (pass % 5);
    put(*queue, 0);
    task.startPass(GetParam().threads);
    tp->exec(task, queues);
    checkPassEnded(task, 1);
    std::vector<int> times(task.total(), 0);
    task.collect(times);
    for (int id = 0; id < task.total(); ++id) ASSERT_EQ(times[id], 1) << "node " << id << " pass " << pass;
    ASSERT_TRUE(task.dropped().empty());
    ASSERT_FALSE(queue->isClosed());
    ASSERT_EQ(queuedCount(*queue), 0);
  }
}

TEST_P(MtPoolByThreads, APassOverAnEmptyQueueEndsAtOnce) {
  bounded::watchdog guard("empty passes");
  vorn::sh_ptr<vorn::thread_pool> tp = makePool();
  tree_task task;
  for (int pass = 0; pass < 3; ++pass) {
    task.startPass(GetParam().threads);
    tp->exec(task, queues);
    checkPassEnded(task, 1);
  }
}

TEST_P(MtPoolByThreads, ACloseInMidPassStopsEveryThreadAndKeepsTheQueuedMessages) {
  bounded::watchdog guard("close in mid-pass");
  const int leaves = 1000;
  vorn::sh_ptr<vorn::thread_pool> tp = makePool();
  tree_task task;
  task.internal = 0;
  task.holdUntilClosed = true;  // no thread handles more than one message before the close
  put(*queue, closeMessage);
  for (int id = 0; id < leaves; ++id) put(*queue, id);
  task.startPass(GetParam().threads);
  tp->exec(task, queues);
  checkPassEnded(task, 2);
  std::vector<int> times(leaves, 0);
  task.collect(times);
  int handledFirst = 0;
  for (int t : times) handledFirst += t;
  EXPECT_LE(handledFirst, GetParam().threads - 1);
  ASSERT_TRUE(queue->isClosed());
  EXPECT_EQ(queuedCount(*queue), 0);  // a closed queue gives nothing...
  queue->setClosed(false);
  EXPECT_EQ(queuedCount(*queue), leaves - handledFirst);  // ...but keeps it

  // The next pass on the same pool takes up what the first one left.
  task.holdUntilClosed = false;
  task.startPass(GetParam().threads);
  tp->exec(task, queues);
  checkPassEnded(task, 1);
  task.collect(times);
  for (int id = 0; id < leaves; ++id) ASSERT_EQ(times[id], 1) << "leaf " << id;
}

TEST_P(MtPoolByThreads, AHandlerThatClosesTheQueueEndsThePassAndTheRestCanBeResumed) {
  bounded::watchdog guard("close and resume", 240);
  vorn::sh_ptr<vorn::thread_pool> tp = makePool();
  tree_task task;
  task.fanout = 3;
  task.internal = 364;  // 1093 nodes
  for (int round = 0; round < 10; ++round) {
    task.closeAt = 3 + 37 * round;
    put(*queue, 0);
    task.startPass(GetParam().threads);
    tp->exec(task, queues);
    checkPassEnded(task, 2);
    std::vector<int> times(task.total(), 0);
    task.collect(times);
    ASSERT_EQ(times[task.closeAt], 1);
    // Puts refused by the closed queue are the caller's to redo.
    std::vector<int> dropped = task.dropped();
    queue->setClosed(false);
    for (int id : dropped) put(*queue, id);
    task.closeAt = -2;
    task.startPass(GetParam().threads);
    tp->exec(task, queues);
    checkPassEnded(task, 1);
    task.collect(times);
    for (int id = 0; id < task.total(); ++id) ASSERT_EQ(times[id], 1) << "node " << id << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, MtPoolByThreads,
                         ::testing::Values(pool_case{1, 200}, pool_case{2, 200}, pool_case{8, 100},
                                           pool_case{100, 30}),
                         [](const ::testing::TestParamInfo<pool_case>& info) {
                           return std::to_string(info.param.threads);
                         });

// Thousands of short passes on one pool: the hand-overs at the start and the
// end of a pass, where a lost wake-up would hang or a late thread miss work.
class MtPoolStress : public ::testing::TestWithParam<pool_case> {};

TEST_P(MtPoolStress, ThousandsOfShortPasses) {
  // Thousands of passes on 100 threads take minutes on a small, loaded machine
  // under the thread sanitizer; a hang still ends the test.
  bounded::watchdog guard("short passes", 840);
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};
  vorn::sh_ptr<vorn::thread_pool> tp = vorn::newMtThreadPool(pool, GetParam().threads - 1);
  tree_task task;
  task.fanout = 2;
  task.internal = 3;  // 7 nodes
  for (int pass = 0; pass < GetParam().passes; ++pass) {
    put(*queue, 0);
    task.startPass(GetParam().threads);
    tp->exec(task, queues);
    std::vector<int> times(task.total(), 0);
    task.collect(times);
    for (int id = 0; id < task.total(); ++id) ASSERT_EQ(times[id], 1) << "pass " << pass;
    ASSERT_EQ(task.handedOut, GetParam().threads);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, MtPoolStress,
                         ::testing::Values(pool_case{2, 5000}, pool_case{8, 3000}, pool_case{100, 2000}),
                         [](const ::testing::TestParamInfo<pool_case>& info) {
                           return std::to_string(info.param.threads);
                         });

// threadCtx and the callbacks of call share one plain counter: the pass lock
// must keep them apart (the thread sanitizer build reports any overlap).
class locked_task : public vorn::task {
 public:
  int inside = 0;
  int mostInside = 0;
  int calls = 0;
  int contexts = 0;
  int caught = 0;

  void enter() {
    ++inside;
    if (inside > mostInside) mostInside = inside;
    std::this_thread::yield();
    --inside;
  }
  static void counted(void* self) {
    locked_task* t = static_cast<locked_task*>(self);
    t->enter();
    ++t->calls;
  }
  static void throwing(void* self) {
    static_cast<locked_task*>(self)->enter();
    throw std::runtime_error("callback failed");
  }
  static void countCatch(void* self) { ++static_cast<locked_task*>(self)->caught; }

  void* threadCtx() override {
    enter();
    ++contexts;
    return this;
  }

  void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& queues, void*,
               vorn::task_opers& opers) override {
    try {
      opers.call(&locked_task::throwing, this);
    } catch (std::runtime_error&) {
      opers.call(&locked_task::countCatch, this);
    }
    for (int i = 0; i < 20; ++i) opers.call(&locked_task::counted, this);
    node_io io;
    while (queues[0]->get(io, true) == 0) {
    }
  }

  void destroy(vorn::mem_pool&) override {}
};

TEST(MtPool, ThreadCtxAndCallbacksRunOneAtATimeUnderThePassLock) {
  bounded::watchdog guard("pass lock");
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};
  vorn::sh_ptr<vorn::thread_pool> tp = vorn::newMtThreadPool(pool, 7);
  locked_task task;
  for (int pass = 0; pass < 5; ++pass) tp->exec(task, queues);
  // A callback that threw released the lock: every thread made its other calls.
  EXPECT_EQ(task.contexts, 5 * 8);
  EXPECT_EQ(task.caught, 5 * 8);
  EXPECT_EQ(task.calls, 5 * 8 * 20);
  EXPECT_EQ(task.mostInside, 1);
}

// The pass record and its wrappers, driven by hand on threads of the test.
struct PassRecordFixture : ::testing::Test {
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::data_queue> first = vorn::newDataQueue(pool, 64);
  vorn::sh_ptr<vorn::data_queue> second = vorn::newDataQueue(pool, 64);
  std::vector<vorn::data_queue*> callerQueues{first.get(), second.get()};
  tree_task task;
  bounded::watchdog guard{"pass record"};

  vorn::sh_ptr<unique::exec_data> makeRecord(int threads) {
    return unique::newExecData(pool, &task, threads, callerQueues);
  }
};

TEST_F(PassRecordFixture, WrapsEveryQueueInOrder) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(2);
  ASSERT_EQ(pass->queues.size(), 2u);
  ASSERT_EQ(pass->wrappers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    unique::mt_dque* w = dynamic_cast<unique::mt_dque*>(pass->queues[i]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->wrapped, callerQueues[i]);
    EXPECT_EQ(w->pass, pass.get());
    EXPECT_EQ(pass->wrappers[i].get(), pass->queues[i]);
  }
  EXPECT_EQ(pass->idle->count(), 2);
  EXPECT_EQ(pass->task, &task);
}

TEST_F(PassRecordFixture, AGetThatDoesNotWaitNeverTouchesTheIdleBarrier) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(2);
  node_io io;
  // With two participants a lone wait at the barrier would block.
  EXPECT_EQ(pass->queues[0]->get(io, false), 1);
  first->setClosed(true);
  EXPECT_EQ(pass->queues[0]->get(io, false), 2);
  EXPECT_EQ(pass->queues[0]->get(io, true), 2);
  EXPECT_TRUE(pass->queues[0]->isClosed());
}

// A thread of the test that makes one waiting get on a wrapper.
class waiting_get {
 public:
  waiting_get(vorn::data_queue* q)
      : worker([this, q] {
          node_io io;
          int r = q->get(io, true);
          std::lock_guard<std::mutex> hold(lock);
          result = r;
          got = io.id;
          done.open();
        }) {}
  ~waiting_get() { worker.join(); }
  bounded::latch done;
  int resultNow() {
    std::lock_guard<std::mutex> hold(lock);
    return result;
  }
  int gotNow() {
    std::lock_guard<std::mutex> hold(lock);
    return got;
  }

 private:
  std::mutex lock;
  int result = -1;
  int got = -1;
  std::thread worker;
};

TEST_F(PassRecordFixture, APutWakesAWaitingGetAndARefusedPutDoesNot) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(2);
  {
    waiting_get w(pass->queues[0]);
    EXPECT_FALSE(w.done.waitOpen(50));
    node_io io;
    io.id = 42;
    EXPECT_EQ(pass->queues[0]->put(io), 0);
    ASSERT_TRUE(w.done.waitOpen());
    EXPECT_EQ(w.resultNow(), 0);
    EXPECT_EQ(w.gotNow(), 42);
  }
  waiting_get w(pass->queues[0]);
  EXPECT_FALSE(w.done.waitOpen(50));
  // Closed behind the wrapper's back (under its lock, with no wake-up): the
  // refused put must not wake the waiter, which would otherwise find the close.
  {
    vorn::mutex_lock hold(static_cast<unique::mt_dque*>(pass->queues[0])->lock.get());
    first->setClosed(true);
  }
  node_io io;
  EXPECT_EQ(pass->queues[0]->put(io), 2);
  EXPECT_FALSE(w.done.waitOpen(100));
  // Opening through the wrapper wakes it; it finds the queue empty again and
  // waits on; the second thread's waiting get then ends the pass for both.
  pass->queues[0]->setClosed(false);
  EXPECT_FALSE(w.done.waitOpen(100));
  EXPECT_EQ(pass->queues[0]->get(io, true), 1);
  ASSERT_TRUE(w.done.waitOpen());
  EXPECT_EQ(w.resultNow(), 1);
}

TEST_F(PassRecordFixture, ACloseWakesEveryWaitingGet) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(4);
  std::vector<std::unique_ptr<waiting_get>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<waiting_get>(pass->queues[0]));
  EXPECT_FALSE(waiters[0]->done.waitOpen(50));
  pass->queues[0]->setClosed(true);
  for (auto& w : waiters) {
    ASSERT_TRUE(w->done.waitOpen());
    EXPECT_EQ(w->resultNow(), 2);
  }
}

TEST_F(PassRecordFixture, AllWrappersOfAPassShareOneIdleBarrier) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(2);
  waiting_get w(pass->queues[1]);
  EXPECT_FALSE(w.done.waitOpen(50));
  node_io io;
  EXPECT_EQ(pass->queues[0]->get(io, true), 1);
  ASSERT_TRUE(w.done.waitOpen());
  EXPECT_EQ(w.resultNow(), 1);
}

TEST_F(PassRecordFixture, CallRunsTheCallbackAndPassesItsException) {
  vorn::sh_ptr<unique::exec_data> pass = makeRecord(2);
  int value = 0;
  pass->call([](void* v) { *static_cast<int*>(v) = 7; }, &value);
  EXPECT_EQ(value, 7);
  EXPECT_THROW(pass->call([](void*) { throw std::runtime_error("x"); }, nullptr), std::runtime_error);
  // Released on the way out: another thread takes the lock.
  std::thread other([&] { pass->call([](void* v) { *static_cast<int*>(v) = 8; }, &value); });
  other.join();
  EXPECT_EQ(value, 8);
}

#ifndef _WIN32

TEST(MtPoolThreads, DestroyingThePoolEndsEveryWorker) {
  bounded::watchdog guard("pool shutdown");
  std::set<std::string> before = bounded::threadIds();
  {
    vorn::mem_pool pool(2048, 4);
    vorn::sh_ptr<vorn::thread_pool> unused = vorn::newMtThreadPool(pool, 20);
    EXPECT_TRUE(bounded::eventually([&] { return bounded::threadsSince(before) == 20; }));
  }
  EXPECT_TRUE(bounded::eventually([&] { return bounded::threadsSince(before) == 0; }));
  {
    vorn::mem_pool pool(2048, 4);
    vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
    std::vector<vorn::data_queue*> queues{queue.get()};
    vorn::sh_ptr<vorn::thread_pool> tp = vorn::newMtThreadPool(pool, 20);
    tree_task task;
    task.startPass(21);
    tp->exec(task, queues);
  }
  EXPECT_TRUE(bounded::eventually([&] { return bounded::threadsSince(before) == 0; }));
}

TEST(MtPoolThreads, AWorkerThatCannotStartFailsThePoolWithItsExceptionAndEndsTheOthers) {
  bounded::watchdog guard("failed worker start");
  std::set<std::string> before = bounded::threadIds();
  vorn::mem_pool pool(2048, 4);
  int chunks = -1;
  for (int startedFirst : {0, 3, 7, 0, 3, 7}) {
    SCOPED_TRACE(startedFirst);
    unique::posix::failSyncCall(unique::posix::sync_call::beginThread, startedFirst, EAGAIN);
    try {
      vorn::newMtThreadPool(pool, 8);
      ADD_FAILURE() << "the pool was made";
    } catch (vorn::sh_ptr<vorn::Exception>& e) {
      // Intact, and in the caller's pool: the pool's own one is gone.
      EXPECT_EQ(&e.pool(), &pool);
      vorn::ErrorException* error = dynamic_cast<vorn::ErrorException*>(e.get());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(std::string(e->file), "..\\..\\vornlib\\src\\win32\\mt_threadimpl");
      EXPECT_EQ(e->line, 118);
      EXPECT_EQ(error->errorCode, vorn::errnoToError(EAGAIN));
      EXPECT_TRUE(e->message->range() == vorn::ch_range("Can't begin thread"));
      EXPECT_EQ(e->next.get(), nullptr);
      vorn::sh_ptr<vorn::text> chain = vorn::exceptionChainText(e);
      EXPECT_NE(std::string(chain->cStr()).find("Can't begin thread"), std::string::npos);
    }
    EXPECT_TRUE(bounded::eventually([&] { return bounded::threadsSince(before) == 0; }));
    // The pool object and the remade exception went back to the caller's pool.
    if (chunks < 0) chunks = pool.chunkCount();
    EXPECT_EQ(pool.chunkCount(), chunks);
  }
  // Nothing is left in a state that stops the next pool.
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};
  vorn::sh_ptr<vorn::thread_pool> tp = vorn::newMtThreadPool(pool, 8);
  tree_task task;
  task.fanout = 2;
  task.internal = 15;
  put(*queue, 0);
  task.startPass(9);
  tp->exec(task, queues);
  std::vector<int> times(task.total(), 0);
  task.collect(times);
  for (int t : times) EXPECT_EQ(t, 1);
}

#endif

// A task whose threads throw from process or threadCtx, on the thread that is
// handed the chosen record.
class throwing_task : public vorn::task {
 public:
  enum where { inProcess, inThreadCtx };
  enum what { libraryException, standardException, anythingElse };
  where at;
  what kind;
  int victim;
  int handedOut = 0;
  vorn::mem_pool* mainPool;  // threadCtx runs under the pass lock

  throwing_task(where at, what kind, int victim, vorn::mem_pool& mainPool)
      : at(at), kind(kind), victim(victim), mainPool(&mainPool) {}

  void raise(vorn::mem_pool& pool) {
    if (kind == libraryException)
      throw vorn::newException(pool, vorn::FileLine{"test", 1}, "thrown by the task");
    if (kind == standardException) throw std::runtime_error("thrown by the task");
    throw 5;
  }
  void* threadCtx() override {
    int mine = handedOut++;
    if (at == inThreadCtx && mine == victim) raise(*mainPool);
    return reinterpret_cast<void*>(static_cast<intptr_t>(mine));
  }
  void process(vorn::mem_pool& passPool, std::vector<vorn::data_queue*>& queues, void* ctx,
               vorn::task_opers&) override {
    if (at == inProcess && reinterpret_cast<intptr_t>(ctx) == victim) raise(passPool);
    node_io io;
    while (queues[0]->get(io, true) == 0) {
    }
  }
  void destroy(vorn::mem_pool&) override {}
};

void runThrowingPass(throwing_task::where at, throwing_task::what kind, int victim) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};
  vorn::sh_ptr<vorn::thread_pool> tp = vorn::newMtThreadPool(pool, 3);
  throwing_task task(at, kind, victim, pool);
  tp->exec(task, queues);
}

TEST(MtPoolDeath, AnExceptionOutOfTheTaskIsAHardAssertion) {
  const std::string report = bounded::hardAssertReport("false", "..\\..\\vornlib\\src\\mt_thread_pool", 213);
  for (throwing_task::where at : {throwing_task::inProcess, throwing_task::inThreadCtx})
    for (throwing_task::what kind :
         {throwing_task::libraryException, throwing_task::standardException, throwing_task::anythingElse}) {
      SCOPED_TRACE(std::to_string(at) + "/" + std::to_string(kind));
      // The first and the last thread to ask for a record: the owner is among
      // them sometimes, a worker always.
      EXPECT_DEATH(runThrowingPass(at, kind, 0), report);
      EXPECT_DEATH(runThrowingPass(at, kind, 3), report);
    }
}

}  // namespace
