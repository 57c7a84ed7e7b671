// The POSIX implementation of the Win32 lock, event, wait, handle and begin-thread calls.
// The Win32 build has no such layer: there the calls are the system's.
#ifndef _WIN32

#include "bounded.h"
#include "win32_on_posix/kernel32"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

TEST(PosixEvent, AutoResetEventLetsOneWaitThroughPerSet) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_NE(SetEvent(ev), 0);
  EXPECT_NE(SetEvent(ev), 0);  // a set event stays set once, it does not count
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  // The reset takes back a set that no wait has used up, so the wait after it times out.
  EXPECT_NE(SetEvent(ev), 0);
  EXPECT_NE(ResetEvent(ev), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_NE(CloseHandle(ev), 0);
}

// The third argument is the initial state and the second picks manual reset. The auto-reset event
// gives its initial set to one wait and the next times out, while the manual one satisfies both
// waits and stays set until ResetEvent.
TEST(PosixEvent, InitialStateAndManualReset) {
  HANDLE autoSet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_TIMEOUT);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoSet);
  CloseHandle(manual);
}

TEST(PosixEvent, TimedWaitRunsOutAfterItsTime) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Taken before the wait begins, so the measured time covers all of it. Only a lower bound is
  // checked, since a loaded machine may wake the thread late.
  auto start = clock_type::now();
  EXPECT_EQ(WaitForSingleObject(ev, 120), WAIT_TIMEOUT);
  EXPECT_GE(bounded::elapsedMs(start), 120);
  CloseHandle(ev);
}

TEST(PosixEvent, SetFromAnotherThreadEndsAnUnlimitedWait) {
  bounded::watchdog guard("unlimited wait");
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([ev] {
    // The pause makes it likely that the main thread is already blocked when the set comes. The
    // result doesn't depend on it: a set that came first would stay until the wait took it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(ev);
  });
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  // The setter uses the handle, so it must have ended before the handle is closed.
  setter.join();
  CloseHandle(ev);
}

TEST(PosixEvent, BadHandlesFailWithInvalidHandle) {
  HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE};
  for (HANDLE h : bad) {
    // Clearing the last error before each call ensures that the 6 read afterwards comes from that
    // call and not from the one before.
    SetLastError(0);
    EXPECT_EQ(SetEvent(h), 0);
    EXPECT_EQ(GetLastError(), 6u);
    SetLastError(0);
    EXPECT_EQ(ResetEvent(h), 0);
    EXPECT_EQ(GetLastError(), 6u);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), 6u);
    SetLastError(0);
    EXPECT_EQ(CloseHandle(h), 0);
    EXPECT_EQ(GetLastError(), 6u);
  }
  // A request for a named event is refused with a null handle.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
}

TEST(PosixCriticalSection, OwnerMayEnterAgainAndOthersWaitForTheLastLeave) {
  bounded::watchdog guard("critical section");
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  bounded::latch entered;
  std::thread other([&] {
    EnterCriticalSection(&cs);
    entered.open();
    LeaveCriticalSection(&cs);
  });
  // Two enters need two leaves. After this first one the count is still one, so the other thread
  // must stay blocked for the 50 ms; the second leave lets it in.
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(entered.waitOpen(50));
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(entered.waitOpen());
  other.join();
  DeleteCriticalSection(&cs);
}

struct started_thread {
  bounded::latch ran;
  void* seen = nullptr;
  static unsigned WINAPI run(void* self) {
    started_thread* t = static_cast<started_thread*>(self);
    // Stored before the latch opens, so a test that has waited for the latch can read it.
    t->seen = self;
    t->ran.open();
    return 0;
  }
};

TEST(PosixBeginThread, RunsTheRoutineOnItsArgumentAndTheHandleCloses) {
  started_thread t;
  unsigned id = 0;
  std::uintptr_t h = _beginthreadex(nullptr, 0, &started_thread::run, &t, 0, &id);
  ASSERT_NE(h, 0u);
  // Closing the handle leaves the thread running.
  EXPECT_NE(CloseHandle(reinterpret_cast<HANDLE>(h)), 0);
  ASSERT_TRUE(t.ran.waitOpen());
  EXPECT_EQ(t.seen, &t);
}

TEST(PosixBeginThread, FailureSetsErrnoAndReturnsNull) {
  started_thread t;
  struct {
    unsigned stack;
    unsigned flags;
    _beginthreadex_proc_type start;
  } cases[] = {
      {0, 4 /* suspended */, &started_thread::run},
      {0, 0, nullptr},
      {1, 0, &started_thread::run},  // below the least stack size
  };
  for (auto& c : cases) {
    errno = 0;
    EXPECT_EQ(_beginthreadex(nullptr, c.stack, c.start, &t, c.flags, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
  }
  // A count of 0 makes the very next begin-thread call on this thread fail, here with valid
  // arguments, and the given error ends up in errno.
  unique::posix::failSyncCall(unique::posix::sync_call::beginThread, 0, EAGAIN);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, &started_thread::run, &t, 0, nullptr), 0u);
  EXPECT_EQ(errno, EAGAIN);
  // None of the failed calls may have run the routine.
  EXPECT_FALSE(t.ran.isOpened());
}

TEST(PosixSyncSeam, ArmedFailureHitsTheCallAfterTheGivenCountOnThisThreadOnly) {
  using unique::posix::sync_call;
  // With a count of 2, two calls pass and the third fails with error 5. The other thread's
  // SetEvent neither fails nor uses up the count; if it did, the second call below would already
  // fail.
  unique::posix::failSyncCall(sync_call::setEvent, 2, 5);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  bool otherThreadSet = false;
  std::thread other([&] { otherThreadSet = SetEvent(ev) != 0; });
  other.join();
  EXPECT_TRUE(otherThreadSet);
  EXPECT_NE(SetEvent(ev), 0);
  EXPECT_NE(SetEvent(ev), 0);
  SetLastError(0);
  EXPECT_EQ(SetEvent(ev), 0);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_NE(SetEvent(ev), 0);  // one failure only
  unique::posix::failSyncCall(sync_call::wait, 0, 6);
  unique::posix::failSyncCall(sync_call::wait, -1, 6);  // disarmed again
  // Several sets have left the event set, so the wait succeeds at once. Had the failure still been
  // armed, this call would have hit it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
}

}  // namespace

#endif
