#include "kernel32_error"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// An errno value without a Win32 counterpart travels as applicationBit | errno.
constexpr DWORD applicationBit = 1UL << 29;
constexpr DWORD errnoMask = 0xffff;

struct errno_pair {
  int errnoValue;
  DWORD win32;
};

// errno values and the last-error codes whose library code means the same. The first
// row of a code also gives that code's text, so a code set from either of two errno
// values reads like the library code it maps to (3: "No such file or directory").
const errno_pair errnoPairs[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOENT, ERROR_PATH_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOSPC, ERROR_DISK_FULL},
#ifdef EDQUOT
    {EDQUOT, ERROR_DISK_FULL},
#endif
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_OUT_OF_STRUCTURES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_WRITE_PROTECT},
    {EIO, ERROR_GEN_FAILURE},
    {EINTR, ERROR_INTERRUPT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EAGAIN, ERROR_MAX_THRDS_REACHED},
    {EBUSY, ERROR_BUSY},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ETIMEDOUT, ERROR_TIMEOUT},
};

// Texts for codes that the layer sets without an errno value behind them.
const char* ownText(DWORD code) {
  switch (code) {
    case ERROR_NO_MORE_FILES: return "No more files";
    default: return nullptr;
  }
}

// strerror_r comes in two shapes; both are handled here.
inline const char* strerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
inline const char* strerrorResult(const char* result, const char*) { return result; }

void errnoText(int errnoValue, char* buf, size_t size) {
  buf[0] = '\0';
  const char* s = strerrorResult(strerror_r(errnoValue, buf, size), buf);
  if (!s || !*s)
    std::snprintf(buf, size, "Unknown error %d", errnoValue);
  else if (s != buf)
    std::snprintf(buf, size, "%s", s);
}

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD,
                     va_list* arguments) {
  const DWORD wanted = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;
  if ((flags & wanted) != wanted || source || arguments || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  char body[256];
  if (const char* own = ownText(messageId)) {
    std::snprintf(body, sizeof body, "%s", own);
  } else if ((messageId & ~errnoMask) == applicationBit) {
    errnoText(static_cast<int>(messageId & errnoMask), body, sizeof body);
  } else {
    const errno_pair* found = nullptr;
    for (const errno_pair& p : errnoPairs)
      if (p.win32 == messageId) {
        found = &p;
        break;
      }
    if (found)
      errnoText(found->errnoValue, body, sizeof body);
    else
      std::snprintf(body, sizeof body, "Unknown error %lu", static_cast<unsigned long>(messageId));
  }

  // The system's texts end in CR LF; callers expect to trim it.
  size_t n = std::strlen(body);
  char* out = static_cast<char*>(std::malloc(n + 3));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::memcpy(out, body, n);
  out[n] = '\r';
  out[n + 1] = '\n';
  out[n + 2] = '\0';
  *reinterpret_cast<char**>(buffer) = out;
  return static_cast<DWORD>(n + 2);
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

namespace unique {
namespace posix {

DWORD errnoToLastError(int errnoValue) {
  for (const errno_pair& p : errnoPairs)
    if (p.errnoValue == errnoValue) return p.win32;
  return applicationBit | (static_cast<DWORD>(errnoValue) & errnoMask);
}

void setLastErrorFromErrno(int errnoValue) { lastError = errnoToLastError(errnoValue); }

}  // namespace posix
}  // namespace unique
