// The calls of a file replacement on POSIX, relative to the directory it
// works in.
#include <vorn/file_replacement>

#include <vorn/error>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/replacement_calls"

namespace unique {

namespace {

// An unnamed file can be given a name later: with the right to link any
// descriptor, or through the process's own descriptor directory.
bool canNameUnnamed() {
#ifdef O_TMPFILE
  static const bool can = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
  return can;
#else
  return false;
#endif
}

}  // namespace

int createNewFile(const vorn::tree_dir& dir, const char* name, bool tryUnnamed, unsigned mode, int* fd,
                  bool* unnamed) {
  *unnamed = false;
#ifdef O_TMPFILE
  if (tryUnnamed && canNameUnnamed()) {
    *fd = ::openat(dir.handle(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (*fd != -1) {
      *unnamed = true;
      return 0;
    }
    // A file system without unnamed files (or a kernel without them, which
    // takes the flag for a directory open) gets a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return vorn::errnoToError(errno);
  }
#else
  (void)tryUnnamed;
#endif
  *fd = ::openat(dir.handle(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  return *fd == -1 ? vorn::errnoToError(errno) : 0;
}

int nameNewFile(const vorn::tree_dir& dir, int fd, const char* name) {
  if (::linkat(fd, "", dir.handle(), name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return vorn::errorFileExists;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir.handle(), name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return vorn::errnoToError(errno);
}

int exchangeEntries(const vorn::tree_dir& dir, const char* from, const char* to) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
  if (::syscall(SYS_renameat2, dir.handle(), from, dir.handle(), to, RENAME_EXCHANGE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? vorn::errorInvalidArgument : vorn::errnoToError(errno);
#else
  (void)dir;
  (void)from;
  (void)to;
  return vorn::errorInvalidArgument;
#endif
}

int guardAgainstWriters(int fd, bool* guarded) {
  *guarded = false;
#ifdef F_SETLEASE
  // The break of a lease is told by a signal that would end the program:
  // the lease's state is asked instead.
  static const bool quiet = [] {
    struct sigaction was {};
    if (::sigaction(SIGIO, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) std::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)quiet;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    *guarded = true;
    return 0;
  }
  // Taken for writing by someone right now.
  if (errno == EAGAIN || errno == EBUSY) return vorn::errorBusy;
#else
  (void)fd;
#endif
  return 0;
}

bool writerCame(int fd) {
#ifdef F_GETLEASE
  return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
#else
  (void)fd;
  return false;
#endif
}

void releaseGuard(int fd) {
#ifdef F_SETLEASE
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
#else
  (void)fd;
#endif
}

int renameEntry(const vorn::tree_dir& dir, const char* from, const char* to) {
  return ::renameat(dir.handle(), from, dir.handle(), to) == 0 ? 0 : vorn::errnoToError(errno);
}

int takeOwnerAndMode(int fd, const vorn::file_status& old) {
  // Owner and group go first: a change of owner clears the set-id bits.
  // Whoever may not give the old owner keeps the file as their own.
  // A set-id bit is kept only with the owner or group it grants: on a file
  // of the user's own it would hand out the user's rights instead.
  // Only what differs is changed: each change is a write of the inode.
  mode_t mode = static_cast<mode_t>(old.mode & 07777);
  struct stat made{};
  if (::fstat(fd, &made) != 0) return vorn::errnoToError(errno);
  bool ownerKept = made.st_uid == old.owner;
  bool groupKept = made.st_gid == old.group;
  if (!(ownerKept && groupKept)) {
    if (::fchown(fd, old.owner, old.group) == 0) {
      ownerKept = groupKept = true;
    } else if (!groupKept && ::fchown(fd, static_cast<uid_t>(-1), old.group) == 0) {
      groupKept = true;
    }
  }
  if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID);
  // The group bits were given to the old group: another group gets no more
  // than anybody else.
  if (!groupKept) mode = (mode & ~static_cast<mode_t>(S_ISGID | S_IRWXG)) | ((mode & S_IRWXO) << 3);
  if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return vorn::errnoToError(errno);
  return 0;
}

void startWriteBack(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

void releaseBeforeRename(vorn::file&) {}

int currentProcessId() {
  // Asked for every new file's name; a program never forks.
  static const int id = static_cast<int>(::getpid());
  return id;
}

}  // namespace unique
