// The descriptor calls of vorn::file on POSIX.
#include <vorn/file>

#include <vorn/error>
#include <vorn/tree_dir>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "sys/file_calls"

namespace unique {

namespace {

int fdOpenAt(int dirFd, const char* name, int mode, int flags, int* error) {
  int oflag = openFlags(mode, flags) | O_CLOEXEC;
  if (flags & vorn::file::noWaitFlag) oflag |= O_NONBLOCK;
  if (flags & vorn::file::noLinkFlag) oflag |= O_NOFOLLOW;
  // Created files are readable and writable, as far as the umask allows.
  int fd = ::openat(dirFd, name, oflag, 0666);
  if (fd != -1 && (flags & vorn::file::noWaitFlag) && !(flags & vorn::file::regularOnlyFlag)) {
    // Only the open must not wait; the descriptor then behaves as any other.
    // Its status flags are the ones just asked for, so one call sets them
    // back (a call per file counts when a walk opens thousands).
    if (::fcntl(fd, F_SETFL, oflag & ~(O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)) == -1) {
      const int failure = errno;
      ::close(fd);
      *error = vorn::errnoToError(failure);
      return -1;
    }
  }
  *error = fd == -1 ? vorn::errnoToError(errno) : 0;
  return fd;
}

}  // namespace

int fdOpen(const char* name, int mode, int flags, int* error) { return fdOpenAt(AT_FDCWD, name, mode, flags, error); }

int openEntry(const vorn::tree_dir& dir, const char* name, int mode, int flags, int* error) {
  return fdOpenAt(dir.handle(), name, mode, flags, error);
}

// unlinkat without a flag: a directory must not go away under a file's name.
int removeEntry(const vorn::tree_dir& dir, const char* name) {
  return ::unlinkat(dir.handle(), name, 0) == 0 ? 0 : vorn::errnoToError(errno);
}

namespace system {

int close(int fd) { return ::close(fd); }

int read(int fd, void* buffer, int size) { return static_cast<int>(::read(fd, buffer, static_cast<size_t>(size))); }

int write(int fd, const void* buffer, int size) {
  return static_cast<int>(::write(fd, buffer, static_cast<size_t>(size)));
}

std::int64_t seek(int fd, std::int64_t offset, int how) {
  return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(offset), how));
}

}  // namespace system

}  // namespace unique

namespace vorn {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace vorn
