/*
 * Runs tasks through the single-threaded pool and checks what one pass does. exec asks the task
 * for its context, then calls process with a pool made for the pass, the caller's queues, that
 * context and an object for callbacks. Most tasks are small probes that record what they were
 * given and are inspected once exec has returned. The queue tests share a looping task whose
 * records build up over passes. Exceptions that leave a task end the process, so those cases run
 * as death tests.
 */
#include <vorn/data_queue>
#include <vorn/exception>
#include <vorn/mem_pool>
#include <vorn/text>
#include <vorn/thread_pool>

#include <gtest/gtest.h>

#include <support/platform.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// One int per object.
class IntIo : public vorn::object_io {
 public:
  int value = 0;
  bool read(vorn::data_in& in) override { return in.read(value); }
  void write(vorn::data_out& out) override { out.write(value); }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

// The message loop of a program's task: handle every int got from the first
// queue until a get gives 1 or 2. A handler of value n > 0 puts n - 1; a
// value of -1 closes the queue.
class LoopTask : public vorn::task {
 public:
  std::vector<std::string> log;
  std::vector<int> handled;
  // The nonzero get results that ended each pass: 1 for a drained queue, 2 for a closed one. Like
  // the other records it is not reset between passes.
  std::vector<int> endings;
  void* ctx = nullptr;
  int ctxCalls = 0;

  void* threadCtx() override {
    log.push_back("threadCtx");
    ++ctxCalls;
    return ctx;
  }
  void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& queues, void* got,
               vorn::task_opers&) override {
    log.push_back("process");
    EXPECT_EQ(got, ctx);
    // at throws on an empty vector, so this task must be run with at least one queue.
    vorn::data_queue& q = *queues.at(0);
    IntIo io;
    for (;;) {
      int r = q.get(io, true);
      if (r != 0) {
        endings.push_back(r);
        return;
      }
      handled.push_back(io.value);
      // Closing does not leave the loop by itself: the next get returns 2, and that ends the pass.
      // A 0 matches neither branch and is simply used up, which is what lets a countdown finish.
      if (io.value == -1) {
        q.setClosed(true);
      } else if (io.value > 0) {
        io.value -= 1;
        q.put(io);
      }
    }
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

class StThreadPool : public testing::Test {
 protected:
  // Must stay the first member: the thread pool and the queue are made from it, and members are
  // destroyed in reverse order.
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::thread_pool> threads = vorn::newStThreadPool(pool);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  // Plain pointers that own nothing; the sh_ptr above keeps the queue alive. It has to be declared
  // before this vector, whose initializer reads it.
  std::vector<vorn::data_queue*> queues{queue.get()};

  void put(int v) {
    IntIo io;
    io.value = v;
    // A failed ASSERT returns from this helper only, so the calling test would carry on.
    ASSERT_EQ(queue->put(io), 0);
  }
};

TEST_F(StThreadPool, MakerBuildsTheSingleThreadedPoolInThePool) {
  EXPECT_EQ(&threads.pool(), &pool);
  EXPECT_NE(dynamic_cast<unique::st_thrpl*>(threads.get()), nullptr);
}

TEST_F(StThreadPool, PassRunsThreadCtxThenProcessOnTheCallingThread) {
  struct Probe : vorn::task {
    std::vector<std::string> log;
    std::thread::id ctxThread, processThread;
    std::vector<vorn::data_queue*>* seen = nullptr;
    vorn::task_opers* opers = nullptr;
    int marker = 0;
    void* threadCtx() override {
      log.push_back("threadCtx");
      ctxThread = std::this_thread::get_id();
      // The address of a member is a value nothing else would supply, so finding it in process
      // shows that the context was passed through.
      return &marker;
    }
    void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& queues, void* ctx,
                 vorn::task_opers& o) override {
      log.push_back("process");
      processThread = std::this_thread::get_id();
      EXPECT_EQ(ctx, &marker);
      // Keeps the address rather than a copy, so the test can tell the caller's vector from an
      // equal one.
      seen = &queues;
      opers = &o;
    }
    void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
  } probe;

  threads->exec(probe, queues);
  EXPECT_EQ(probe.log, (std::vector<std::string>{"threadCtx", "process"}));
  EXPECT_EQ(probe.ctxThread, std::this_thread::get_id());
  EXPECT_EQ(probe.processThread, std::this_thread::get_id());
  EXPECT_EQ(probe.seen, &queues);  // the caller's own vector, queues unwrapped
  EXPECT_EQ(queues, std::vector<vorn::data_queue*>{queue.get()});
  // The callback object handed to process is the thread pool itself, seen through another of its
  // bases.
  EXPECT_EQ(probe.opers, dynamic_cast<vorn::task_opers*>(threads.get()));
}

// The pass pool is new for the pass and made with (2048, 4): a first 256-byte
// request opens a chunk of eight blocks in address order; a 4096-byte one a
// chunk of the minimum four.
TEST_F(StThreadPool, ProcessGetsAFreshPoolOf2048BytesAndFourBlocks) {
  struct PoolProbe : vorn::task {
    std::vector<char*> small, large;
    int chunksAtStart = -1;
    void process(vorn::mem_pool& p, std::vector<vorn::data_queue*>&, void*,
                 vorn::task_opers&) override {
      chunksAtStart = p.chunkCount();
      // Eight blocks of 256 bytes use up a 2048-byte chunk, so the ninth request has to open
      // another.
      for (int i = 0; i < 9; ++i) small.push_back(static_cast<char*>(p.allocate(256)));
      for (int i = 0; i < 4; ++i) large.push_back(static_cast<char*>(p.allocate(4096)));
      // Nothing freed: the pool's destruction after the pass gives it all back.
    }
    void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
  };
  // The second pass must again start with no chunks, which it would not if the pool were carried
  // over from the first.
  for (int pass = 0; pass < 2; ++pass) {
    PoolProbe probe;
    threads->exec(probe, queues);
    EXPECT_EQ(probe.chunksAtStart, 0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(probe.small[i], probe.small[0] + 256 * i) << i;
    EXPECT_NE(probe.small[8], probe.small[0] + 256 * 8);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(probe.large[i], probe.large[0] + 4096 * i) << i;
  }
}

// get reports 1 on an empty queue instead of waiting, so a pass on the calling thread cannot block
// here.
TEST_F(StThreadPool, PassOverAnEmptyQueueEndsAtTheFirstGet) {
  LoopTask task;
  threads->exec(task, queues);
  EXPECT_EQ(task.endings, std::vector<int>{1});
  EXPECT_TRUE(task.handled.empty());
}

TEST_F(StThreadPool, PassHandlesWhatItPutsUntilTheQueueIsDrained) {
  LoopTask task;
  put(3);
  put(1);
  threads->exec(task, queues);
  // Each put goes to the back. From 3, 1 the queue becomes 1, 2, then 2, 0, then 0, 1; the 0 goes,
  // 1 puts a last 0, and the next get finds nothing.
  EXPECT_EQ(task.handled, (std::vector<int>{3, 1, 2, 0, 1, 0}));
  EXPECT_EQ(task.endings, std::vector<int>{1});
}

// Being closed takes precedence over having data: get returns 2 although the 5 is waiting, and the
// 5 can still be read after reopening.
TEST_F(StThreadPool, ClosedQueueEndsThePassAndKeepsItsBytes) {
  LoopTask task;
  put(5);
  queue->setClosed(true);
  threads->exec(task, queues);
  EXPECT_EQ(task.endings, std::vector<int>{2});
  EXPECT_TRUE(task.handled.empty());
  EXPECT_TRUE(queue->isClosed());
  queue->setClosed(false);
  IntIo io;
  ASSERT_EQ(queue->get(io, false), 0);
  EXPECT_EQ(io.value, 5);
}

TEST_F(StThreadPool, SecondPassSeesWhatTheFirstLeft) {
  LoopTask task;
  int ctx = 0;
  // A non-null context, so that the comparison inside process differs from the default case.
  task.ctx = &ctx;
  put(-1);  // the first pass closes the queue on this one
  put(2);
  put(7);
  threads->exec(task, queues);
  EXPECT_EQ(task.handled, std::vector<int>{-1});
  EXPECT_TRUE(queue->isClosed());

  queue->setClosed(false);
  threads->exec(task, queues);
  EXPECT_EQ(task.ctxCalls, 2);
  EXPECT_EQ(task.log,
            (std::vector<std::string>{"threadCtx", "process", "threadCtx", "process"}));
  // The -1 is from the first pass. The second starts with 2, 7 and mixes their countdowns as 2, 7,
  // 1, 6, 0, 5; after that only the rest of the 7 is left.
  EXPECT_EQ(task.handled, (std::vector<int>{-1, 2, 7, 1, 6, 0, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(task.endings, (std::vector<int>{2, 1}));
}

TEST_F(StThreadPool, DefaultThreadCtxIsNull) {
  struct Plain : vorn::task {
    // Starts as its own address, which is not null, so a null afterwards can only have been stored
    // by process.
    void* got = &got;
    void process(vorn::mem_pool&, std::vector<vorn::data_queue*>&, void* ctx,
                 vorn::task_opers&) override {
      got = ctx;
    }
    void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
  } plain;
  threads->exec(plain, queues);
  EXPECT_EQ(plain.got, nullptr);
}

TEST_F(StThreadPool, EmptyVectorOfQueuesReachesProcess) {
  struct Counter : vorn::task {
    // Starts at a value other than the expected 0, so a process that never ran would be noticed.
    size_t seen = 99;
    void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& q, void*,
                 vorn::task_opers&) override {
      seen = q.size();
    }
    void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
  } counter;
  std::vector<vorn::data_queue*> none;
  threads->exec(counter, none);
  EXPECT_EQ(counter.seen, 0u);
}

TEST_F(StThreadPool, CallRunsTheFunctionAtOnceAndLetsItsExceptionThrough) {
  struct Caller : vorn::task {
    int runs = 0;
    std::thread::id where;
    bool caught = false;
    // The callback is a plain function with one void pointer, so the task passes itself as the
    // argument and casts it back here.
    static void count(void* arg) {
      auto* self = static_cast<Caller*>(arg);
      ++self->runs;
      self->where = std::this_thread::get_id();
    }
    static void fail(void*) { throw std::runtime_error("callback failed"); }
    void process(vorn::mem_pool&, std::vector<vorn::data_queue*>&, void*,
                 vorn::task_opers& opers) override {
      opers.call(&count, this);
      EXPECT_EQ(runs, 1);  // already ran, on this thread
      // The exception has to be caught inside process; one that got out would end the whole
      // program.
      try {
        opers.call(&fail, nullptr);
      } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "callback failed";
      }
      opers.call(&count, this);  // nothing left held by the failed call
    }
    void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
  } caller;
  threads->exec(caller, queues);
  EXPECT_EQ(caller.runs, 2);
  EXPECT_EQ(caller.where, std::this_thread::get_id());
  EXPECT_TRUE(caller.caught);
}

// Escaping exceptions of every type, from either call, end the process.
struct Thrower : vorn::task {
  int kind;
  bool inCtx;
  // Holds the exception object of kind 3. As a member it outlives the pool of the pass, and it is
  // mutable because fail is const.
  mutable vorn::mem_pool own{2048, 4};
  Thrower(int kind, bool inCtx) : kind(kind), inCtx(inCtx) {}
  [[noreturn]] void fail() const {
    // A type local to this function, which no handler elsewhere can name: only a catch-all can
    // stop it.
    struct Custom {
      int code;
    };
    switch (kind) {
      case 0:
        throw std::runtime_error("standard");
      case 1:
        throw 42;
      case 2:
        throw "text";
      case 3:
        throw vorn::newException(own, vorn::FileLine{"task", 1}, "handler failed");
      default:
        throw Custom{7};
    }
  }
  void* threadCtx() override {
    if (inCtx) fail();
    return nullptr;
  }
  void process(vorn::mem_pool&, std::vector<vorn::data_queue*>&, void*,
               vorn::task_opers&) override {
    fail();
  }
  void destroy(vorn::mem_pool& p) override { vorn::destroySelf(this, p); }
};

using StThreadPoolDeathTest = StThreadPool;

// EXPECT_EXIT runs each exec in a child process, so the loops go on after every abort. The suite's
// name ends in DeathTest, which makes googletest run it ahead of ordinary suites.
TEST_F(StThreadPoolDeathTest, EscapingExceptionIsAHardAssertion) {
  // The anchors require this one report to be the entire error output. Each backslash is escaped
  // twice, for the literal and for the regular expression.
  const char* report =
      "^\nHard assertion failed: false, file \\.\\.\\\\\\.\\.\\\\vornlib\\\\src\\\\thread_pool, "
      "line 36\n$";
  for (bool inCtx : {true, false}) {
    for (int kind = 0; kind < 5; ++kind) {
      Thrower thrower(kind, inCtx);
      EXPECT_EXIT(threads->exec(thrower, queues), vorn_test::aborted(), report)
          << "kind " << kind << (inCtx ? " from threadCtx" : " from process");
    }
  }
}

}  // namespace
