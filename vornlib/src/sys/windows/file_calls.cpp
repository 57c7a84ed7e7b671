// The descriptor calls of vorn::file on Windows, through the C run time.
#include <vorn/file>

#include <vorn/error>
#include <vorn/mem_pool>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "sys/file_calls"
#include "win32/winapi"

namespace unique {

int fdOpen(const char* name, int mode, int flags, int* error) {
  int fd = ::_open(name, openFlags(mode, flags) | _O_BINARY, _S_IREAD | _S_IWRITE);
  *error = fd == -1 ? vorn::errnoToError(errno) : 0;
  return fd;
}

namespace system {

int close(int fd) { return ::_close(fd); }

int read(int fd, void* buffer, int size) { return ::_read(fd, buffer, static_cast<unsigned>(size)); }

int write(int fd, const void* buffer, int size) { return ::_write(fd, buffer, static_cast<unsigned>(size)); }

std::int64_t seek(int fd, std::int64_t offset, int how) { return ::_lseeki64(fd, offset, how); }

}  // namespace system

}  // namespace unique

namespace vorn {

namespace {

// The run time's st_ino is always 0: the volume and the file index name a
// file whatever path or handle reaches it. Without them (0) no two files are
// known to be the same.
void setFileIndex(HANDLE h, file_identity& id) {
  id.device = 0;
  id.inode = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (id.regular && h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) {
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
}

}  // namespace

int identifyFile(int fd, file_identity& id) {
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return errnoToError(errno);
  id.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  setFileIndex(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), id);
  return 0;
}

int identifyPath(mem_pool& pool, const ch_range& path, file_identity& id) {
  sh_ptr<text> p = newText(pool, path);
  struct _stat64 st;
  if (::_stat64(p->cStr(), &st) != 0) return errnoToError(errno);
  id.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  // Opened for nothing but its attributes, sharing everything.
  HANDLE h = ::CreateFileA(p->cStr(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  setFileIndex(h, id);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return 0;
}

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

int removeFile(mem_pool& pool, const ch_range& path) {
  sh_ptr<text> p = newText(pool, path);
  int rc = std::remove(p->cStr());
  return rc == 0 ? 0 : errnoToError(errno);
}

}  // namespace vorn
