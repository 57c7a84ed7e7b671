#include <vorn/exception>
#include <vorn/hard_assert>
#include <vorn/mt_thread_pool>

namespace {

// The same exception and its causes, remade in pool. A worker's failed start
// throws an exception that lives in the thread pool's own memory pool, which
// goes with the failed construction.
vorn::sh_ptr<vorn::Exception> remake(vorn::mem_pool& pool, const vorn::sh_ptr<vorn::Exception>& e) {
  vorn::sh_ptr<vorn::Exception> cause =
      e->next.get() != nullptr ? remake(pool, e->next) : vorn::sh_ptr<vorn::Exception>(pool);
  vorn::FileLine at{e->file, e->line};
  vorn::ch_range message = e->message->range();
  if (const vorn::ErrorException* error = dynamic_cast<const vorn::ErrorException*>(e.get()))
    return vorn::newErrorException(at, message, error->errorCode, cause);
  return vorn::newException(at, message, cause);
}

}  // namespace

namespace unique {

mt_dque::mt_dque(vorn::mem_pool& pool, exec_data* pass, vorn::data_queue* wrapped)
    : pass(pass), lock(vorn::newMutex(pool)), wrapped(wrapped) {}

mt_dque::~mt_dque() = default;

bool mt_dque::isClosed() {
  vorn::mutex_lock hold(lock.get());
  return wrapped->isClosed();
}

void mt_dque::setClosed(bool closed) {
  {
    vorn::mutex_lock hold(lock.get());
    wrapped->setClosed(closed);
  }
  pass->idle->releaseAll();
}

int mt_dque::get(vorn::object_io& io, bool wait) {
  for (;;) {
    int r;
    {
      vorn::mutex_lock hold(lock.get());
      r = wrapped->get(io, wait);
    }
    if (!wait || r != 1) return r;
    // True: every thread of the pass waits at once, so nothing more can come.
    if (pass->idle->wait()) return 1;
  }
}

int mt_dque::put(vorn::object_io& io) {
  int r;
  {
    vorn::mutex_lock hold(lock.get());
    r = wrapped->put(io);
  }
  if (r == 0) pass->idle->releaseAll();
  return r;
}

void mt_dque::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

exec_data::exec_data(vorn::mem_pool& pool, vorn::task* task, int threads,
                     std::vector<vorn::data_queue*>& callerQueues)
    : task(task), idle(vorn::newBarrier(pool, threads)), passLock(vorn::newMutex(pool)) {
  wrappers.reserve(callerQueues.size());
  queues.reserve(callerQueues.size());
  for (vorn::data_queue* q : callerQueues) {
    wrappers.push_back(newMtDque(pool, this, q));
    queues.push_back(wrappers.back().get());
  }
}

// Members go in reverse: passLock, idle, the storage of queues, the wrappers.
exec_data::~exec_data() = default;

void exec_data::call(void (*fn)(void*), void* arg) {
  vorn::mutex_lock hold(passLock.get());
  fn(arg);
}

void exec_data::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

mt_thrpl::mt_thrpl(vorn::mem_pool& outer, int workers)
    : pool(2048, 4), stop(false), gate(vorn::newBarrier(pool, workers + 1)), current(pool) {
  // Room first: a started worker whose thread object could not be kept could not be joined.
  threads.reserve(static_cast<std::size_t>(workers > 0 ? workers : 0));
  try {
    for (int i = 0; i < workers; ++i) threads.push_back(vorn::newThread(pool, &mt_thrpl::threadFn, this));
  } catch (vorn::sh_ptr<vorn::Exception>& e) {
    endStartedWorkers();
    throw remake(outer, e);
  } catch (...) {
    endStartedWorkers();
    throw;
  }
}

// A construction that failed part way: the workers started so far wait at the
// gate for their first pass, which the missing ones would have completed.
// Leftover permits let through a worker that has not reached the gate yet.
void mt_thrpl::endStartedWorkers() {
  stop = true;
  gate->releaseAll();
  for (vorn::sh_ptr<vorn::thread>& t : threads) t->join();
}

// Members go in reverse: current, the thread objects, the gate, pool.
mt_thrpl::~mt_thrpl() {
  stop = true;
  gate->wait();
  for (vorn::sh_ptr<vorn::thread>& t : threads) t->join();
}

void mt_thrpl::exec(vorn::task& t, std::vector<vorn::data_queue*>& queues) {
  current = newExecData(pool, &t, gate->count(), queues);
  gate->wait();
  runTask();
  gate->wait();
  current = vorn::sh_ptr<exec_data>(pool);
}

void mt_thrpl::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

void mt_thrpl::threadFn(void* self) { static_cast<mt_thrpl*>(self)->workerLoop(); }

void mt_thrpl::workerLoop() {
  gate->wait();
  while (!stop) {
    runTask();
    gate->wait();  // end of the pass
    gate->wait();  // start of the next one, or stop
  }
}

void mt_thrpl::runTask() {
  exec_data* pass = current.get();
  vorn::mem_pool passPool(2048, 4);
  // threadCtx is guarded as well: one that threw would leave the other
  // threads of the pass waiting for ever.
  try {
    void* ctx;
    {
      vorn::mutex_lock hold(pass->passLock.get());
      ctx = pass->task->threadCtx();
    }
    pass->task->process(passPool, pass->queues, ctx, *pass);
  } catch (...) {
    vorn::hard_assert("false", "..\\..\\vornlib\\src\\mt_thread_pool", 213);
  }
}

vorn::sh_ptr<exec_data> newExecData(vorn::mem_pool& pool, vorn::task* task, int threads,
                                    std::vector<vorn::data_queue*>& queues) {
  return vorn::makeInPool<exec_data>(pool, pool, task, threads, queues);
}

vorn::sh_ptr<vorn::data_queue> newMtDque(vorn::mem_pool& pool, exec_data* pass,
                                         vorn::data_queue* wrapped) {
  return vorn::makeInPool<mt_dque, vorn::data_queue>(pool, pool, pass, wrapped);
}

}  // namespace unique

namespace vorn {

sh_ptr<thread_pool> newMtThreadPool(mem_pool& pool, int workers) {
  return makeInPool<unique::mt_thrpl, thread_pool>(pool, pool, workers);
}

}  // namespace vorn
