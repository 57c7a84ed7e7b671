// The descriptor calls of vorn::file on Windows, through the C run time.
#include <vorn/file>

#include <vorn/error>
#include <vorn/mem_pool>
#include <vorn/path>
#include <vorn/text>
#include <vorn/tree_dir>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "sys/file_calls"

namespace unique {

int fdOpen(const char* name, int mode, int flags, int* error) {
  int fd = ::_open(name, openFlags(mode, flags) | _O_BINARY, _S_IREAD | _S_IWRITE);
  *error = fd == -1 ? vorn::errnoToError(errno) : 0;
  return fd;
}

// The run time's remove of the entry's path. The path is made in a pool of
// the call's own: the thread that ends the program calls this too, beside
// the thread of the directory's pool.
int removeEntry(const vorn::tree_dir& dir, const char* name) {
  vorn::mem_pool own(1024, 1);
  vorn::text path(own, dir.path().range());
  vorn::appendName(path, vorn::ch_range(name));
  return std::remove(path.cStr()) == 0 ? 0 : vorn::errnoToError(errno);
}

namespace system {

int close(int fd) { return ::_close(fd); }

int read(int fd, void* buffer, int size) { return ::_read(fd, buffer, static_cast<unsigned>(size)); }

int write(int fd, const void* buffer, int size) { return ::_write(fd, buffer, static_cast<unsigned>(size)); }

std::int64_t seek(int fd, std::int64_t offset, int how) { return ::_lseeki64(fd, offset, how); }

}  // namespace system

}  // namespace unique

namespace vorn {

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

}  // namespace vorn
