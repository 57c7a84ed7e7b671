// The POSIX layer's per-thread last error. The Win32 build has no such layer:
// there the calls are the system's.
#ifndef _WIN32

#include "win32_on_posix/kernel32"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(LastErrorThreads, EachThreadKeepsItsOwnLastError) {
  SetLastError(5);
  DWORD seenInThread = 0;
  DWORD initialInThread = 1;
  std::thread t([&] {
    initialInThread = GetLastError();
    unique::posix::setLastErrorFromErrno(EEXIST);
    seenInThread = GetLastError();
  });
  t.join();
  EXPECT_EQ(initialInThread, 0u);
  EXPECT_EQ(seenInThread, 183u);
  EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace

#endif
