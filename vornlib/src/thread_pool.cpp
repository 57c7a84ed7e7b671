/*
 * Provides a thread pool that runs each task directly on the calling thread, so exec returns only
 * when the task is done.
 */
#include <vorn/hard_assert>
#include <vorn/thread_pool>

namespace vorn {

task_opers::~task_opers() = default;

void* task::threadCtx() { return nullptr; }

task::~task() = default;

thread_pool::~thread_pool() = default;

sh_ptr<thread_pool> newStThreadPool(mem_pool& pool) {
  return makeInPool<unique::st_thrpl, thread_pool>(pool);
}

}  // namespace vorn

namespace unique {

void st_thrpl::exec(vorn::task& t, std::vector<vorn::data_queue*>& queues) {
  // Lives for this one pass: nothing that the task takes from it may be kept after exec returns.
  vorn::mem_pool passPool(2048, 4);
  try {
    void* ctx = t.threadCtx();
    t.process(passPool, queues, ctx, *this);
  } catch (...) {
    vorn::hard_assert("false", "..\\..\\vornlib\\src\\thread_pool", 36);
  }
}

st_thrpl::~st_thrpl() = default;

void st_thrpl::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

void st_thrpl::call(void (*fn)(void*), void* arg) { fn(arg); }

}  // namespace unique
