// Preloaded into a program by a test: read() fails with EIO once a file whose
// name ends in ".readfault" has been read in part, as a failing disk would.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using read_fn = ssize_t (*)(int, void*, size_t);
  static const read_fn next = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  const char suffix[] = ".readfault";
  const ssize_t s = static_cast<ssize_t>(sizeof suffix - 1);
  if (n > s && memcmp(target + n - s, suffix, static_cast<size_t>(s)) == 0 && lseek(fd, 0, SEEK_CUR) > 0) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, size);
}
