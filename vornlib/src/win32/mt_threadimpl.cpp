/*
 * Builds mutexes, condition variables and threads on Win32 critical sections, events and
 * _beginthreadex. A waiting thread lists an event, releases the bound mutex and sleeps on that
 * event; signal and broadcast take events off the list and set them. The lists have no lock of
 * their own, so wait, signal and broadcast need the bound mutex held. A thread runs through a core
 * that holds a reference for it, apart from the thread object's own.
 */
#include "mt_threadimpl"

#include <vorn/error>
#include <vorn/exception>
#include <vorn/hard_assert>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

const char* const siteFile = "..\\..\\vornlib\\src\\win32\\mt_threadimpl";

}  // namespace

namespace unique {

win_mutex::win_mutex() { InitializeCriticalSection(&section); }

win_mutex::~win_mutex() { DeleteCriticalSection(&section); }

void win_mutex::lock() { EnterCriticalSection(&section); }

void win_mutex::unlock() { LeaveCriticalSection(&section); }

void win_mutex::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

event_pool::event_pool() { events.reserve(16); }

event_pool::~event_pool() {
  for (HANDLE event : events) CloseHandle(event);
}

win_cond_var::win_cond_var(vorn::mutex* bound) : bound(bound) { waiters.reserve(16); }

// The waiters' events are not closed: nobody may wait while the condition
// variable goes.
win_cond_var::~win_cond_var() = default;

// A negative time waits without limit. The caller is not told whether a signal or the timeout
// ended the wait, so it must test its condition again.
void win_cond_var::wait(int milliseconds) {
  HANDLE ev;
  if (!spares.events.empty()) {
    ev = spares.events.back();
    spares.events.pop_back();
  } else {
    // Auto-reset and initially unset: a wait that succeeds clears the event, which can then go
    // straight to the spares.
    ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ev == nullptr) vorn::hard_assert("ev!=0", siteFile, 164);
  }
  try {
    waiters.push_back(ev);
  } catch (...) {
    CloseHandle(ev);
    throw;
  }
  // The event is listed before the mutex is released and stays set until waited for, so a signal
  // arriving before the sleep begins is not lost.
  bound->unlock();
  DWORD rcd = WaitForSingleObject(ev, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
  if (rcd != WAIT_OBJECT_0 && rcd != WAIT_TIMEOUT)
    vorn::hard_assert("rcd==WAIT_OBJECT_0 || rcd==WAIT_TIMEOUT", siteFile, 202);
  bound->lock();
  if (rcd == WAIT_TIMEOUT) {
    // An event still listed must go, or a later signal would be spent on a thread that has left.
    // One no longer listed was set by a signaller, and left set it would end the next wait that
    // reuses it at once.
    std::vector<HANDLE>::iterator mine = std::find(waiters.begin(), waiters.end(), ev);
    if (mine != waiters.end()) {
      waiters.erase(mine);
    } else {
      // A signal took the event after the time ran out and has set it.
      BOOL rc = ResetEvent(ev);
      if (rc == 0) vorn::hard_assert("rc!=0", siteFile, 210);
    }
  }
  try {
    spares.events.push_back(ev);
  } catch (...) {
    CloseHandle(ev);
    throw;
  }
}

void win_cond_var::signal() {
  if (waiters.empty()) return;
  // The thread that began waiting last is woken first.
  HANDLE ev = waiters.back();
  waiters.pop_back();
  BOOL rc = SetEvent(ev);
  if (rc == 0) vorn::hard_assert("rc!=0", siteFile, 226);
}

void win_cond_var::broadcast() {
  for (HANDLE ev : waiters) {
    BOOL rc = SetEvent(ev);
    if (rc == 0) vorn::hard_assert("rc!=0", siteFile, 235);
  }
  waiters.clear();
}

void win_cond_var::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

win_thread::win_thread(vorn::mem_pool& pool, void (*fn)(void*), void* arg)
    : core(vorn::detail::newThreadCore(pool, fn, arg)) {}

win_thread::~win_thread() = default;

bool win_thread::running() { return core->running(); }

void win_thread::join() { core->join(); }

void win_thread::destroy(vorn::mem_pool& pool) { vorn::destroySelf(this, pool); }

void win_thread::start() {
  unsigned id;
  std::uintptr_t handle = _beginthreadex(nullptr, 0, &win_thread::entry, core.get(), 0, &id);
  if (handle != 0) {
    // Joining goes through the core; the library keeps no handle.
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return;
  }
  // Saved first, since releasing the core may change errno.
  int error = errno;
  core->destroy(core.pool());  // the reference the thread would have dropped
  throw vorn::newErrorException(core.pool(), vorn::FileLine{siteFile, 118}, "Can't begin thread",
                                vorn::errnoToError(error));
}

unsigned WINAPI win_thread::entry(void* core) {
  static_cast<vorn::detail::thread_core*>(core)->run();
  return 0;
}

}  // namespace unique

namespace vorn {

sh_ptr<mutex> newMutex(mem_pool& pool) { return makeInPool<unique::win_mutex, mutex>(pool); }

sh_ptr<cond_var> newCondVar(mem_pool& pool, mutex* bound) {
  return makeInPool<unique::win_cond_var, cond_var>(pool, bound);
}

sh_ptr<thread> newThread(mem_pool& pool, void (*fn)(void*), void* arg) {
  sh_ptr<thread> made = makeInPool<unique::win_thread, thread>(pool, pool, fn, arg);
  // A failed start releases the thread object, and with it the core, on the way out.
  static_cast<unique::win_thread*>(made.get())->start();
  return made;
}

}  // namespace vorn
