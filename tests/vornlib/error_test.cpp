/*
 * Pins down the library's error codes, 0 to 80, from three sides: the text errorText gives for
 * each, the code errnoToError finds for an errno value, and the code winErrorToError finds for a
 * Win32 error. All three must fall back to "Unknown error", code 78, for input they have no row
 * for. The numbers appear as plain literals, so that renumbering a code makes a test fail.
 */
#include <vorn/error>

#include <gtest/gtest.h>

#include "support/texts.h"

#include <cerrno>
#include <initializer_list>
#include <string>

namespace {

using vorn_test::str;

// The position is the code: entry 2 is "Permission denied" and entry 45 "No such file or
// directory". An entry added or dropped in the middle would shift all the later ones.
const char* const expectedTexts[vorn::errorCodeCount] = {
    "No error",
    "Argument list too long",
    "Permission denied",
    "Address in use",
    "Address not available",
    "Address family not supported",
    "Resource unavailable, try again",
    "Connection already in progress",
    "Bad file descriptor",
    "Bad message",
    "Device or resource busy",
    "Operation canceled",
    "No child processes",
    "Connection aborted",
    "Connection refused",
    "Connection reset",
    "Resource deadlock would occur",
    "Destination address required",
    "Mathematics argument out of domain of function",
    "Reserved (EDQUOT)",
    "File exists",
    "Bad address",
    "File too large",
    "Host is unreachable",
    "Identifier removed",
    "Illegal byte sequence",
    "Operation in progress",
    "Interrupted function",
    "Invalid argument",
    "I/O error",
    "Socket is connected",
    "Is a directory",
    "Too many levels of symbolic links",
    "Too many open files",
    "Too many links",
    "Message too large",
    "Reserved (EMULTIHOP)",
    "Filename too long",
    "Network is down ",
    "Connection aborted by network",
    "Network unreachable",
    "Too many files open in system",
    "No buffer space available",
    "No message is available on the STREAM head read queue",
    "No such device",
    "No such file or directory",
    "Executable file format error",
    "No locks available",
    "Reserved (ENOLINK)",
    "Not enough space",
    "No message of the desired type",
    "Protocol not available",
    "No space left on device",
    "No STREAM resources",
    "Not a STREAM",
    "Function not supported",
    "The socket is not connected",
    "Not a directory",
    "Directory not empty",
    "Not a socket",
    "Not supported",
    "Inappropriate I/O control operation",
    "No such device or address",
    "Operation not supported on socket",
    "Value too large to be stored in data type",
    "Operation not permitted",
    "Broken pipe",
    "Protocol error",
    "Protocol not supported",
    "Protocol wrong type for socket",
    "Result too large",
    "Read-only file system",
    "Invalid seek",
    "No such process",
    "Reserved (ESTALE)",
    "Stream ioctl() timeout",
    "Connection timed out",
    "Text file busy",
    "Unknown error",
    "Operation would block",
    "Cross-device link",
};

TEST(ErrorText, EveryCodeGivesItsExactText) {
  vorn::mem_pool pool(2048, 4);
  for (int code = 0; code < vorn::errorCodeCount; ++code)
    EXPECT_EQ(str(vorn::errorText(pool, code)), expectedTexts[code]) << "code " << code;
}

TEST(ErrorText, NetworkDownKeepsItsTrailingBlank) {
  vorn::mem_pool pool(2048, 4);
  auto t = vorn::errorText(pool, 38);
  // "Network is down" has 15 characters, so the blank is the 16th, at index 15. The length is
  // asserted first because buf[15] is read next.
  ASSERT_EQ(t->length, 16);
  EXPECT_EQ(t->buf[15], ' ');
}

TEST(ErrorText, EachCallMakesANewTextInTheGivenPool) {
  vorn::mem_pool pool(2048, 4);
  auto a = vorn::errorText(pool, 20);
  auto b = vorn::errorText(pool, 20);
  // Different objects with equal content, so a caller that changes its text does not change
  // another's.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(str(a), str(b));
  EXPECT_EQ(&a.pool(), &pool);
  // The pointer and the text each record a pool, and both must name the one passed in.
  EXPECT_EQ(a->pool, &pool);
}

TEST(ErrorText, CodesOutsideTheTableReadAsUnknown) {
  vorn::mem_pool pool(2048, 4);
  // The value just below the table, the first one past its last code 80, and one far beyond. They
  // read the same as the real code 78.
  for (int code : {-1, 81, 1000})
    EXPECT_EQ(str(vorn::errorText(pool, code)), "Unknown error") << "code " << code;
}

// The rows use symbols because errno numbers differ between platforms: ENOTEMPTY is 39 on Linux
// and 41 on Windows, while the library's code is 58 on both.
TEST(ErrnoToError, EachSymbolKeepsItsCodeWhateverItsNumber) {
  struct Case {
    int errnoValue;
    int code;
  };
  // EAGAIN gives 6, not 79 "Operation would block". On Linux EWOULDBLOCK is the same number, so it
  // gives 6 as well.
  const Case cases[] = {
      {0, 0},          {EPERM, 65},   {ENOENT, 45},  {ESRCH, 73},        {EINTR, 27},
      {EIO, 29},       {ENXIO, 62},   {E2BIG, 1},    {ENOEXEC, 46},      {EBADF, 8},
      {ECHILD, 12},    {EAGAIN, 6},   {ENOMEM, 49},  {EACCES, 2},        {EFAULT, 21},
      {EBUSY, 10},     {EEXIST, 20},  {EXDEV, 80},   {ENODEV, 44},       {ENOTDIR, 57},
      {EISDIR, 31},    {EINVAL, 28},  {ENFILE, 41},  {EMFILE, 33},       {ENOTTY, 61},
      {ETXTBSY, 77},   {EFBIG, 22},   {ENOSPC, 52},  {ESPIPE, 72},       {EROFS, 71},
      {EMLINK, 34},    {EPIPE, 66},   {EDOM, 18},    {ERANGE, 70},       {EDEADLK, 16},
      {ENAMETOOLONG, 37}, {ENOLCK, 47}, {ENOSYS, 55}, {ENOTEMPTY, 58},   {EILSEQ, 25},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorn::errnoToError(c.errnoValue), c.code) << "errno " << c.errnoValue;
}

TEST(ErrnoToError, ValuesWithoutARowAreUnknown) {
  // ELOOP and ETIMEDOUT have fitting texts, at 32 and 76, but errnoToError does not map to them.
  // The others check negative and very large values, up to the largest int.
  int values[] = {-1, 1000, 0x7fffffff, ELOOP, ETIMEDOUT};
  for (int v : values) EXPECT_EQ(vorn::errnoToError(v), 78) << "errno " << v;
}

TEST(WinErrorToError, TheWholeTableOfWin32Codes) {
  struct Group {
    int code;
    std::initializer_list<unsigned> win32;
  };
  // Grouped by library code, with the Win32 codes that lead to it. Codes below 234 that are not
  // listed are expected to be unknown.
  const Group groups[] = {
      {0, {0}},
      {1, {10}},
      {2, {5, 16, 32, 33, 65, 82, 83, 108, 132, 158, 167}},
      {6, {56, 70, 72, 89, 100, 101, 142, 164, 215, 231}},
      {8, {6, 114, 130}},
      {10, {21, 28, 51, 54, 99}},
      {12, {128, 129, 184}},
      {20, {52, 80, 85, 183}},
      {21, {37, 73, 74, 75, 81, 115}},
      {22, {61}},
      {27, {95}},
      {28, {1, 12, 13, 60, 71, 87, 124, 131}},
      {29, {22, 23, 24, 25, 26, 29, 30, 31, 38, 57, 58, 59, 69, 88}},
      {33, {4, 113}},
      {41, {35, 36, 68, 84}},
      {44, {50, 55, 66}},
      {45, {2, 3, 15, 18, 53, 63, 64, 67, 110, 123, 161, 206}},
      {46, {11}},
      {49, {7, 8, 9, 14}},
      {52, {39, 62, 112}},
      {58, {145}},
      {62, {20, 27, 34}},
      {65, {86}},
      {66, {109, 230, 233}},
      {71, {19}},
      {73, {127}},
      {80, {17, 107}},
  };
  // Indexed by Win32 code. The highest one listed is 233, so 234 elements hold them all; a higher
  // code in a group needs a larger array and a longer loop below.
  int expected[234];
  // Everything starts as unknown, and the groups then overwrite their own codes.
  for (int& e : expected) e = 78;
  for (const Group& g : groups)
    for (unsigned w : g.win32) expected[w] = g.code;
  // A code entered in two groups takes one slot and is counted once, so the total reveals a
  // duplicate as well.
  int mapped = 0;
  for (unsigned w = 0; w < 234; ++w) {
    EXPECT_EQ(unique::winErrorToError(w), expected[w]) << "win32 " << w;
    if (expected[w] != 78) ++mapped;
  }
  EXPECT_EQ(mapped, 109);  // guards the table above against a dropped entry
}

TEST(WinErrorToError, CodesPastTheTableAreUnknown) {
  // A code wider than 32 bits exists only where unsigned long is 64 bits wide.
  const unsigned long long past[] = {234, 1000, 0xffffffff, 0xfffffffffffffff};
  for (unsigned long long w : past) {
    // Leaves out what unsigned long cannot hold. Where it has 32 bits, the cast below would cut
    // the last value down to 0xffffffff and test that one twice.
    if (w > static_cast<unsigned long>(-1)) continue;
    EXPECT_EQ(unique::winErrorToError(static_cast<unsigned long>(w)), 78) << "win32 " << w;
  }
}

}  // namespace
