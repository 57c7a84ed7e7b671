#include "kernel32_sync"

#include "kernel32_error"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

// Every handle of this layer starts with its kind, so that CloseHandle and
// the event calls can refuse a handle of another kind.
enum : std::uint32_t { eventKind = 0x45564e54u, threadKind = 0x54485244u, deadKind = 0 };

struct handle_object {
  std::uint32_t kind;
};

struct event_object : handle_object {
  pthread_mutex_t mutex;
  pthread_cond_t changed;  // waits on CLOCK_MONOTONIC, so that clock steps do not stretch a time-out
  bool manualReset;
  bool signalled;
};

struct thread_object : handle_object {
  pthread_t id;
};

struct start_record {
  _beginthreadex_proc_type start;
  void* arg;
};

struct armed_failure {
  int after = -1;  // calls still to work; -1 when nothing is armed
  int error = 0;
};

thread_local armed_failure armed[5];

// True when the armed failure of `call` is due now; sets nothing.
bool failsNow(unique::posix::sync_call call, int& error) {
  armed_failure& a = armed[static_cast<int>(call)];
  if (a.after < 0) return false;
  if (a.after > 0) {
    --a.after;
    return false;
  }
  a.after = -1;
  error = a.error;
  return true;
}

event_object* asEvent(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  event_object* e = static_cast<event_object*>(h);
  return e->kind == eventKind ? e : nullptr;
}

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Tells the processor that the thread spins on a lock.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

void* threadStart(void* p) {
  start_record r = *static_cast<start_record*>(p);
  delete static_cast<start_record*>(p);
  r.start(r.arg);
  return nullptr;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  // A short spin before the wait, as a critical section does on a machine of
  // several processors: the library's locks are held for a few hundred
  // instructions, and a thread that went to sleep for one costs far more
  // than that. Where a queue is taken by many threads at once, most takers
  // then get the lock while still running.
  for (int i = 0; i < 100; ++i) {
    if (pthread_mutex_trylock(&section->mutex) == 0) return;
    spinPause();
  }
  pthread_mutex_lock(&section->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  int injected;
  if (failsNow(unique::posix::sync_call::createEvent, injected)) {
    SetLastError(static_cast<DWORD>(injected));
    return nullptr;
  }
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);  // named events are not supported
    return nullptr;
  }
  event_object* e = new (std::nothrow) event_object;
  if (e == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  int rc = pthread_mutex_init(&e->mutex, nullptr);
  if (rc != 0) {
    delete e;
    unique::posix::setLastErrorFromErrno(rc);
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&e->changed, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->mutex);
    delete e;
    unique::posix::setLastErrorFromErrno(rc);
    return nullptr;
  }
  e->kind = eventKind;
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  return e;
}

BOOL SetEvent(HANDLE h) {
  int injected;
  if (failsNow(unique::posix::sync_call::setEvent, injected)) return failWith(static_cast<DWORD>(injected));
  event_object* e = asEvent(h);
  if (e == nullptr) return failWith(ERROR_INVALID_HANDLE);
  pthread_mutex_lock(&e->mutex);
  e->signalled = true;
  // One waiter takes an auto-reset event; a manual one lets every waiter through.
  if (e->manualReset)
    pthread_cond_broadcast(&e->changed);
  else
    pthread_cond_signal(&e->changed);
  pthread_mutex_unlock(&e->mutex);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  int injected;
  if (failsNow(unique::posix::sync_call::resetEvent, injected)) return failWith(static_cast<DWORD>(injected));
  event_object* e = asEvent(h);
  if (e == nullptr) return failWith(ERROR_INVALID_HANDLE);
  pthread_mutex_lock(&e->mutex);
  e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  int injected;
  if (failsNow(unique::posix::sync_call::wait, injected)) {
    SetLastError(static_cast<DWORD>(injected));
    return WAIT_FAILED;
  }
  event_object* e = asEvent(h);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  timespec deadline{};
  if (milliseconds != INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&e->mutex);
  while (!e->signalled) {
    if (milliseconds == INFINITE) {
      pthread_cond_wait(&e->changed, &e->mutex);
    } else if (milliseconds == 0 ||
               pthread_cond_timedwait(&e->changed, &e->mutex, &deadline) == ETIMEDOUT) {
      if (e->signalled) break;  // set just as the time ran out: it counts as set
      pthread_mutex_unlock(&e->mutex);
      return WAIT_TIMEOUT;
    }
  }
  if (!e->manualReset) e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  handle_object* o = static_cast<handle_object*>(h);
  if (o->kind == eventKind) {
    event_object* e = static_cast<event_object*>(o);
    e->kind = deadKind;
    pthread_cond_destroy(&e->changed);
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return TRUE;
  }
  if (o->kind == threadKind) {
    // The thread runs detached; its handle is only a name for it.
    thread_object* t = static_cast<thread_object*>(o);
    t->kind = deadKind;
    delete t;
    return TRUE;
  }
  return failWith(ERROR_INVALID_HANDLE);
}

std::uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* arg,
                              unsigned initFlag, unsigned* threadId) {
  int injected;
  if (failsNow(unique::posix::sync_call::beginThread, injected)) {
    errno = injected;
    return 0;
  }
  if (start == nullptr || initFlag != 0) {
    errno = EINVAL;
    return 0;
  }
  start_record* record = new (std::nothrow) start_record{start, arg};
  thread_object* handle = new (std::nothrow) thread_object;
  if (record == nullptr || handle == nullptr) {
    delete record;
    delete handle;
    errno = ENOMEM;
    return 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = stackSize != 0 ? pthread_attr_setstacksize(&attr, stackSize) : 0;
  if (rc == 0) rc = pthread_create(&handle->id, &attr, threadStart, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    delete handle;
    errno = rc;
    return 0;
  }
  handle->kind = threadKind;
  if (threadId != nullptr) *threadId = static_cast<unsigned>(handle->id);
  return reinterpret_cast<std::uintptr_t>(static_cast<HANDLE>(handle));
}

namespace unique {
namespace posix {

void failSyncCall(sync_call call, int after, int error) {
  armed_failure& a = armed[static_cast<int>(call)];
  a.after = after < 0 ? -1 : after;
  a.error = error;
}

}  // namespace posix
}  // namespace unique
