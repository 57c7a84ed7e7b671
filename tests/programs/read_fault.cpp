// Preloaded into a program by a test: read() fails with EIO once a file whose
// name ends in ".readfault" has been read in part, as a failing disk would;
// it waits a minute before going on once a ".readstall" file has been read
// in part, as a stalled disk would, for tests that end a program meanwhile
// (which see the stall begin by the file NAME.stalled it makes beside it).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

bool endsIn(const char* name, ssize_t n, const char* suffix) {
  const ssize_t s = static_cast<ssize_t>(strlen(suffix));
  return n > s && memcmp(name + n - s, suffix, static_cast<size_t>(s)) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using read_fn = ssize_t (*)(int, void*, size_t);
  static const read_fn next = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0 && lseek(fd, 0, SEEK_CUR) > 0) {
    if (endsIn(target, n, ".readfault")) {
      errno = EIO;
      return -1;
    }
    if (endsIn(target, n, ".readstall")) {
      char marker[4200];
      snprintf(marker, sizeof marker, "%.*s.stalled", static_cast<int>(n), target);
      const int made = open(marker, O_WRONLY | O_CREAT, 0644);
      if (made != -1) close(made);
      sleep(60);
    }
  }
  return next(fd, buffer, size);
}
