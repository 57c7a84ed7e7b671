/*
 * Maps errno values and Win32 last-error codes to one set of library codes, and those codes to
 * message texts. A library code is an index into errorTexts, so both mappings depend on the order
 * of that table. The Win32 side is written as short groups that are expanded at compile time into
 * a byte table, which makes each lookup a range check and one array access. Whatever has no
 * mapping ends as errorUnknown.
 */
#include <vorn/error>

#include <cerrno>
#include <cstring>

namespace {

// The position is the code: ENOENT maps to 45, and entry 45, counted from 0, is "No such file or
// directory". Inserting or moving a text shifts the meaning of the numbers used below and in other
// files, such as the 20 and 28 in makeDirs.
const char* const errorTexts[vorn::errorCodeCount] = {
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

// Win32 last-error codes 0..233, grouped by the library code they give; every other
// entry gives the unknown code.
struct win_group {
  int code;
  // The longest group, that of code 29, fills all 14 places; a longer one does not compile until
  // this grows.
  unsigned short win32[14];
  // Must equal the length of the list. Unused places hold 0, which is itself a Win32 code, so
  // reading past the list would remap success to this group's code.
  int count;
};

// Codes 2 and 3 both give 45, for instance. A number listed in two groups would take the code of
// the later one.
constexpr win_group winGroups[] = {
    {0, {0}, 1},
    {1, {10}, 1},
    {2, {5, 16, 32, 33, 65, 82, 83, 108, 132, 158, 167}, 11},
    {6, {56, 70, 72, 89, 100, 101, 142, 164, 215, 231}, 10},
    {8, {6, 114, 130}, 3},
    {10, {21, 28, 51, 54, 99}, 5},
    {12, {128, 129, 184}, 3},
    {20, {52, 80, 85, 183}, 4},
    {21, {37, 73, 74, 75, 81, 115}, 6},
    {22, {61}, 1},
    {27, {95}, 1},
    {28, {1, 12, 13, 60, 71, 87, 124, 131}, 8},
    {29, {22, 23, 24, 25, 26, 29, 30, 31, 38, 57, 58, 59, 69, 88}, 14},
    {33, {4, 113}, 2},
    {41, {35, 36, 68, 84}, 4},
    {44, {50, 55, 66}, 3},
    {45, {2, 3, 15, 18, 53, 63, 64, 67, 110, 123, 161, 206}, 12},
    {46, {11}, 1},
    {49, {7, 8, 9, 14}, 4},
    {52, {39, 62, 112}, 3},
    {58, {145}, 1},
    {62, {20, 27, 34}, 3},
    {65, {86}, 1},
    {66, {109, 230, 233}, 3},
    {71, {19}, 1},
    {73, {127}, 1},
    {80, {17, 107}, 2},
};

// One more than 233, the highest number listed above. A higher one needs a larger size, or the
// compile-time fill fails on the write past the end.
constexpr unsigned winTableSize = 234;

// A struct, because a function cannot return a bare array. One byte per entry holds library codes
// up to 255.
struct win_table {
  unsigned char code[winTableSize];
};

constexpr win_table makeWinTable() {
  win_table t{};
  // The fallback goes in first and the groups overwrite it, so numbers in no group keep it.
  for (unsigned i = 0; i < winTableSize; ++i) t.code[i] = vorn::errorUnknown;
  for (const win_group& g : winGroups)
    for (int i = 0; i < g.count; ++i) t.code[g.win32[i]] = static_cast<unsigned char>(g.code);
  return t;
}

constexpr win_table winTable = makeWinTable();

}  // namespace

namespace vorn {

sh_ptr<text> errorText(mem_pool& pool, int code) {
  // As unsigned, a negative code becomes a huge number, so one comparison catches both ends of the
  // range.
  if (static_cast<unsigned>(code) >= static_cast<unsigned>(errorCodeCount)) code = errorUnknown;
  return newText(pool, ch_range(errorTexts[code]));
}

int errnoToError(int errnoValue) {
  // A switch on the symbols, not on one platform's numbers.
  switch (errnoValue) {
    case 0: return 0;
    case EPERM: return 65;
    case ENOENT: return 45;
    case ESRCH: return 73;
    case EINTR: return 27;
    case EIO: return 29;
    case ENXIO: return 62;
    case E2BIG: return 1;
    case ENOEXEC: return 46;
    case EBADF: return 8;
    case ECHILD: return 12;
    // EWOULDBLOCK has no case of its own: where it equals EAGAIN, a second label with the same
    // value would not compile.
    case EAGAIN: return 6;
    case ENOMEM: return 49;
    case EACCES: return 2;
    case EFAULT: return 21;
    case EBUSY: return 10;
    case EEXIST: return 20;
    case EXDEV: return 80;
    case ENODEV: return 44;
    case ENOTDIR: return 57;
    case EISDIR: return 31;
    case EINVAL: return 28;
    case ENFILE: return 41;
    case EMFILE: return 33;
    case ENOTTY: return 61;
    case ETXTBSY: return 77;
    case EFBIG: return 22;
    case ENOSPC: return 52;
    case ESPIPE: return 72;
    case EROFS: return 71;
    case EMLINK: return 34;
    case EPIPE: return 66;
    case EDOM: return 18;
    case ERANGE: return 70;
    case EDEADLK: return 16;
    case ENAMETOOLONG: return 37;
    case ENOLCK: return 47;
    case ENOSYS: return 55;
    case ENOTEMPTY: return 58;
    case EILSEQ: return 25;
    default: return errorUnknown;
  }
}

}  // namespace vorn

namespace unique {

int winErrorToError(unsigned long win32Error) {
  // Numbers from 234 up would read past the table. Below that, 183 gives 20, for example, the code
  // makeDirs passes over.
  if (win32Error >= winTableSize) return vorn::errorUnknown;
  return winTable.code[win32Error];
}

}  // namespace unique
