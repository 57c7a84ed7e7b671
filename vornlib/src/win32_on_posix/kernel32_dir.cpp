// Directory creation on POSIX.
#include "kernel32"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

BOOL WINAPI CreateDirectoryA(LPCSTR path, LPVOID securityAttributes) {
  // Refused rather than ignored, before anything is created.
  if (securityAttributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The umask narrows 0777: 022 leaves 0755. An existing path ends as ERROR_ALREADY_EXISTS.
  if (mkdir(path, 0777) != 0) {
    unique::posix::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
