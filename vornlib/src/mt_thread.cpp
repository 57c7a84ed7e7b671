/*
 * Builds a thread's shared core, a permit-counting barrier and a flag-based mutex out of plain
 * mutexes and condition variables. The core starts with two references, one for the pointer handed
 * out and one for the running thread, and whichever is dropped last frees it. In the barrier,
 * arriving threads block until permits appear, granted by the last arrival or by a release call,
 * and each thread leaving uses up one.
 */
#include <vorn/hard_assert>
#include <vorn/mt_thread>

#include <new>

namespace vorn {

mutex::~mutex() = default;
cond_var::~cond_var() = default;
thread::~thread() = default;
barrier::decider::~decider() = default;

sh_ptr<mutex> newLongMutex(mem_pool& pool) { return makeInPool<unique::long_mutex, mutex>(pool, pool); }

namespace detail {

// With a chunk size of 0 and a minimum of 1, the pool takes one block per chunk, since 0 /
// blockBytes gives 0 and is raised to 1.
thread_core::thread_core(void (*fn)(void*), void* arg)
    : pool(0, 1),
      lock(newMutex(pool)),
      done(newCondVar(pool, lock.get())),
      active(true),
      refs(2),
      fn(fn),
      arg(arg) {}

thread_core::~thread_core() = default;

// Ignores the pool passed in. The lock is let go before the destructor runs, because the mutex
// lives in the core's own pool and goes with it.
void thread_core::destroy(mem_pool&) {
  int left;
  {
    mutex_lock hold(lock.get());
    left = --refs;
  }
  if (left == 0) {
    this->~thread_core();
    ::operator delete(this);
  }
}

bool thread_core::running() {
  mutex_lock hold(lock.get());
  return active;
}

void thread_core::join() {
  mutex_lock hold(lock.get());
  while (active) done->wait(-1);
}

void thread_core::run() {
  fn(arg);
  {
    mutex_lock hold(lock.get());
    active = false;
    done->broadcast();
  }
  // This may free the core, so nothing may touch a member afterwards.
  destroy(pool);
}

sh_ptr<thread_core> newThreadCore(mem_pool& pool, void (*fn)(void*), void* arg) {
  // The core never lives in a memory pool: the heap's own new and delete, and
  // not the pool objects' delete, which is a hard assertion.
  void* block = ::operator new(sizeof(thread_core));
  thread_core* core;
  try {
    core = ::new (block) thread_core(fn, arg);
  } catch (...) {
    ::operator delete(block);
    throw;
  }
  try {
    return sh_ptr<thread_core>(pool, core);
  } catch (...) {
    // The failed pointer dropped one reference; the thread that never started
    // cannot drop the other.
    core->destroy(pool);
    throw;
  }
}

}  // namespace detail

barrier::barrier(mem_pool& pool, int participants)
    : lock(newMutex(pool)),
      release(newCondVar(pool, lock.get())),
      drain(newCondVar(pool, lock.get())),
      participants(participants),
      waiting(0),
      permits(0),
      result(false),
      installed(nullptr) {}

barrier::~barrier() = default;

// With 3 participants and no decider, the third arrival sets permits to 3 and result to true; all
// three return true as permits fall to 0.
bool barrier::wait() {
  mutex_lock hold(lock.get());
  // A thread back from an earlier release takes none of the permits of those
  // still leaving it.
  while (waiting > 0 && permits > 0) drain->wait(-1);
  waiting += 1;
  if (waiting == participants) {
    int decision = 2;
    if (installed != nullptr) {
      try {
        decision = installed->decide(*this);
      } catch (...) {
        hard_assert("false", "..\\..\\vornlib\\src\\mt_thread", 124);
      }
    }
    switch (decision) {
      case 0:
        // The deciding thread still holds the lock, so it takes this permit itself and the others
        // stay blocked.
        if (permits < participants) permits += 1;
        break;
      case 1:
        permits = participants;
        release->broadcast();
        break;
      case 2:
        permits = participants;
        result = true;
        release->broadcast();
        break;
      default:
        break;
    }
  }
  while (permits <= 0) release->wait(-1);
  permits -= 1;
  bool passed = result;
  waiting -= 1;
  if (waiting == 0) result = false;  // the last one out clears it for the next cycle
  if (waiting == 0 || permits == 0) drain->broadcast();
  return passed;
}

// Permits outlast the call: with 4 participants and one waiter, 3 remain, and the next arrivals
// pass without blocking.
void barrier::releaseAll() {
  mutex_lock hold(lock.get());
  permits = participants;
  release->broadcast();
}

void barrier::releaseOne() {
  mutex_lock hold(lock.get());
  if (permits < participants) permits += 1;
  release->signal();
}

int barrier::addParticipant() {
  mutex_lock hold(lock.get());
  participants += 1;
  return participants;
}

// Waiters are let go, since those already there may now equal the lowered count and no further
// arrival would complete it.
int barrier::removeParticipant() {
  mutex_lock hold(lock.get());
  participants -= 1;
  permits = participants;
  release->broadcast();
  return participants;
}

int barrier::count() {
  mutex_lock hold(lock.get());
  return participants;
}

barrier::decider* barrier::setDecider(decider* d) {
  decider* previous = installed;
  installed = d;
  return previous;
}

sh_ptr<barrier> newBarrier(mem_pool& pool, int participants) {
  return makeInPool<barrier>(pool, pool, participants);
}

}  // namespace vorn

namespace unique {

long_mutex::long_mutex(vorn::mem_pool& pool)
    : held(false), inner(vorn::newMutex(pool)), freed(vorn::newCondVar(pool, inner.get())) {}

// Members go in reverse: freed, then inner.
long_mutex::~long_mutex() = default;

// The inner mutex is held only while the flag changes hands, not for the whole time the long lock
// is owned.
void long_mutex::lock() {
  vorn::mutex_lock hold(inner.get());
  while (held) freed->wait(-1);
  held = true;
}

void long_mutex::unlock() {
  vorn::mutex_lock hold(inner.get());
  held = false;
  freed->signal();
}

void long_mutex::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

}  // namespace unique
