// The POSIX layer's last-error services.
// The Win32 build has no such layer: there the calls are the system's.
#ifndef _WIN32

#include "win32_on_posix/kernel32"

#include <vorn/error>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Gives the system text of a code as an owned string. The expectations are non-fatal, so a failed
// call still reaches the end and yields an empty string.
std::string formatMessage(DWORD code) {
  LPSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer to
  // fill, hence the cast.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  EXPECT_NE(n, 0u);
  EXPECT_NE(text, nullptr);
  // Copied before LocalFree ends the buffer's life; n sets the length, so a wrong count shows up
  // in the callers' comparisons.
  std::string s = text ? std::string(text, n) : std::string();
  EXPECT_EQ(LocalFree(text), nullptr);
  return s;
}

TEST(LastError, ErrnoValuesBecomeCodesOfTheSameLibraryMeaning) {
  struct Case {
    int errnoValue;
    DWORD win32;
    int library;
  };
  // Distinct codes may share a library meaning: ENOENT gives 2 and ENOTDIR gives 3, yet both read
  // as 45.
  const Case cases[] = {
      {0, 0, 0},
      {ENOENT, 2, 45},
      {ENOTDIR, 3, 45},
      {EACCES, 5, 2},
      {EPERM, 5, 2},
      {EEXIST, 183, 20},
      {ENOSPC, 112, 52},
      {EMFILE, 4, 33},
      {ENFILE, 84, 41},
      {ENAMETOOLONG, 206, 45},
      {ENOMEM, 8, 49},
      {EBADF, 6, 8},
      {EINVAL, 87, 28},
      {EROFS, 19, 71},
      {ENOTEMPTY, 145, 58},
      {EXDEV, 17, 80},
      {EAGAIN, 164, 6},
  };
  for (const Case& c : cases) {
    // A stale value no row expects, so the errno 0 row passes only if the setter really stores 0.
    SetLastError(12345);
    unique::posix::setLastErrorFromErrno(c.errnoValue);
    EXPECT_EQ(GetLastError(), c.win32) << "errno " << c.errnoValue;
    EXPECT_EQ(unique::winErrorToError(GetLastError()), c.library) << "errno " << c.errnoValue;
  }
}

TEST(LastError, AnErrnoWithoutCounterpartKeepsItsTextAndReadsAsUnknown) {
  unique::posix::setLastErrorFromErrno(ELOOP);
  DWORD code = GetLastError();
  EXPECT_EQ(unique::winErrorToError(code), vorn::errorUnknown);
  EXPECT_EQ(formatMessage(code), std::string(strerror(ELOOP)) + "\r\n");
}

TEST(LastError, FormatMessageGivesATextForAnyCode) {
  struct Case {
    DWORD code;
    const char* text;
  };
  // The last code is above 2147483647, so it must print as unsigned; a signed conversion would
  // show -294967296.
  const Case cases[] = {
      {2, "No such file or directory\r\n"},
      {3, "No such file or directory\r\n"},
      {5, "Permission denied\r\n"},
      {183, "File exists\r\n"},
      {18, "No more files\r\n"},
      {40, "Unknown error 40\r\n"},
      {4000000000u, "Unknown error 4000000000\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMessage(c.code), c.text) << "code " << c.code;
}

TEST(LastError, FormatMessageRefusesFormsTheLibraryDoesNotUse) {
  char buf[64];
  // Cleared first, so the 87 below can only come from the refused call.
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, LANG_USER_DEFAULT, buf,
                           sizeof buf, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace

#endif
